/*
 * Wraps a dlopen handle in an object whose destructor calls dlclose, resolves exports by name on
 * each lookup, and records under a mutex which missing exports were already reported;
 * ReadModelSection reads a model's ini section on its own.
 */
#include "devices/PluginLibrary.h"

#include <dlfcn.h>

#include "platform/HomeFolder.h"
#include "platform/IniFile.h"

std::shared_ptr<CPluginLibrary> CPluginLibrary::Load(const std::string& path, std::string& error) {
  // Clears any earlier loader error, so the dlerror below reports this dlopen only.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* message = dlerror();
    error = message != nullptr ? message : "cannot load " + path;
    return nullptr;
  }
  return std::shared_ptr<CPluginLibrary>(new CPluginLibrary(handle, path));
}

CPluginLibrary::~CPluginLibrary() {
  if (m_hDll != nullptr) dlclose(m_hDll);
}

void* CPluginLibrary::Find(const char* name) const { return m_hDll != nullptr ? dlsym(m_hDll, name) : nullptr; }

bool CPluginLibrary::FirstMissingReport(const char* name) {
  std::lock_guard lock(m_mutex);
  return m_missingReported.insert(name).second;
}

bool ReadModelSection(const std::string& iniPath, const std::string& section, std::string& dllFile, bool& readFailed) {
  platform::IniFile ini;
  readFailed = !ini.Load(iniPath) && platform::FileExists(iniPath);
  if (ini.ReadString(section, "Name", "").empty()) return false;
  dllFile = ini.ReadString(section, "DLLFile", "");
  return true;
}
