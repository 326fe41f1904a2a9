#pragma once

// One loaded device plug-in file. Exports are looked up by name whenever
// they are called, never bound once, so a plug-in that lacks one fails that
// call only. The file stays loaded while anyone holds the object: a device
// hands out a reference for the length of each call, so a call in progress
// on another thread keeps the code it runs mapped even while the device lets
// its plug-in go.

#include <memory>
#include <mutex>
#include <set>
#include <string>

class CPluginLibrary {
 public:
  // Loads the file with dlopen(RTLD_NOW | RTLD_LOCAL). Null, with the
  // loader's message in error, when it cannot be loaded.
  static std::shared_ptr<CPluginLibrary> Load(const std::string& path, std::string& error);

  // Unloads the file.
  ~CPluginLibrary();
  CPluginLibrary(const CPluginLibrary&) = delete;
  CPluginLibrary& operator=(const CPluginLibrary&) = delete;

  // The export of that name, or null.
  void* Find(const char* name) const;
  template <class Fn>
  Fn Get(const char* name) const {
    return reinterpret_cast<Fn>(Find(name));
  }

  // True the first time a missing export is reported for this file, so that
  // a device calling it again and again logs it once.
  bool FirstMissingReport(const char* name);

  const std::string& Path() const { return m_strPath; }

 private:
  CPluginLibrary(void* handle, std::string path) : m_hDll(handle), m_strPath(std::move(path)) {}

  void* m_hDll;
  std::string m_strPath;
  std::mutex m_mutex;
  std::set<std::string> m_missingReported;
};

// Reads the model's section of the program's ini file: true when its "Name"
// is not empty, with its "DLLFile" value in dllFile. readFailed is set when
// the file exists but cannot be read.
bool ReadModelSection(const std::string& iniPath, const std::string& section, std::string& dllFile, bool& readFailed);
