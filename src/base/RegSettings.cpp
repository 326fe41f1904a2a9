#include "base/RegSettings.h"

#include "platform/IniFile.h"
#include "platform/SettingsStore.h"

namespace {

std::string MachineKey(const std::string& keyPath) { return "HKEY_LOCAL_MACHINE\\" + keyPath; }

}  // namespace

// A value stored with the other type is read when it converts (a text that
// holds a whole number, an integer as decimal text); otherwise the default.
int RegReadInt(const std::string& keyPath, const std::string& name, int def) {
  auto value = platform::SettingsStore::Default().Read(MachineKey(keyPath), name);
  if (!value) return def;
  if (value->kind == platform::SettingsStore::Value::Kind::DWord) return static_cast<int>(value->dword);
  int parsed = 0;
  return platform::ParseIniInteger(value->text, parsed) ? parsed : def;
}

std::string RegReadString(const std::string& keyPath, const std::string& name, const std::string& def) {
  auto value = platform::SettingsStore::Default().Read(MachineKey(keyPath), name);
  if (!value) return def;
  if (value->kind == platform::SettingsStore::Value::Kind::DWord)
    return std::to_string(static_cast<int>(value->dword));
  return value->text;
}

void RegWriteInt(const std::string& keyPath, const std::string& name, int value) {
  platform::SettingsStore::Default().WriteDWord(MachineKey(keyPath), name, static_cast<uint32_t>(value));
}

void RegWriteString(const std::string& keyPath, const std::string& name, const std::string& value) {
  platform::SettingsStore::Default().WriteString(MachineKey(keyPath), name, value);
}
