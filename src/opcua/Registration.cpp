#include "opcua/Registration.h"

namespace opcua {

namespace {

const std::string kClassesRoot = "HKEY_CLASSES_ROOT\\";

// A name that becomes one key of a path: not empty, no separator.
bool IsKeyName(const std::string& name) { return !name.empty() && name.find('\\') == std::string::npos; }

std::string ClassKey(const std::string& classId) { return kClassesRoot + "CLSID\\" + classId; }
std::string AppIdKey(const std::string& classId) { return kClassesRoot + "AppID\\" + classId; }

}  // namespace

bool RegisterClass(platform::SettingsStore& store, const std::string& classId, const std::string& progId,
                   const std::string& description, const std::string& exePath) {
  if (!IsKeyName(classId) || exePath.empty() || (!progId.empty() && !IsKeyName(progId))) return false;
  std::string classKey = ClassKey(classId);
  bool ok =
      store.WriteString(classKey, "", description) && store.WriteString(classKey + "\\LocalServer32", "", exePath);
  if (ok && !progId.empty()) {
    ok = store.WriteString(classKey + "\\ProgID", "", progId) &&
         store.WriteString(kClassesRoot + progId, "", description) &&
         store.WriteString(kClassesRoot + progId + "\\CLSID", "", classId);
  }
  return ok;
}

bool UnregisterClass(platform::SettingsStore& store, const std::string& classId, const std::string& progId) {
  if (!IsKeyName(classId) || (!progId.empty() && !IsKeyName(progId))) return false;
  bool ok = store.DeleteKey(ClassKey(classId));
  ok = store.DeleteKey(AppIdKey(classId)) && ok;
  if (!progId.empty()) ok = store.DeleteKey(kClassesRoot + progId) && ok;
  return ok;
}

bool RegisterLocalService(platform::SettingsStore& store, const std::string& classId, const std::string& serviceName) {
  if (!IsKeyName(classId) || serviceName.empty()) return false;
  return store.WriteString(AppIdKey(classId), "LocalService", serviceName) &&
         store.WriteString(ClassKey(classId), "AppID", classId);
}

}  // namespace opcua
