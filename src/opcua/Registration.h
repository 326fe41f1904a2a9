#pragma once

// The class keys of the server registration, kept in the settings store
// under the same key paths as the registry: "HKEY_CLASSES_ROOT\CLSID\<class
// id>" with "LocalServer32" (the program's path) and "ProgID", the program
// identifier's own key, and "HKEY_CLASSES_ROOT\AppID\<class id>" with
// "LocalService" (the service that hosts the server).

#include <string>

#include "platform/SettingsStore.h"

namespace opcua {

bool RegisterClass(platform::SettingsStore& store, const std::string& classId, const std::string& progId,
                   const std::string& description, const std::string& exePath);
bool UnregisterClass(platform::SettingsStore& store, const std::string& classId, const std::string& progId);
bool RegisterLocalService(platform::SettingsStore& store, const std::string& classId, const std::string& serviceName);

}  // namespace opcua
