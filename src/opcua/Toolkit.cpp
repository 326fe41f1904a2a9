// The program's toolkit calls, over the one server of the process.

#include "opcua/Toolkit.h"

#include "opcua/ItemListener.h"
#include "opcua/Registration.h"
#include "opcua/Server.h"
#include "opcua/Subscription.h"

namespace {

opcua::Server& TheServer() { return opcua::Server::Instance(); }

platform::SettingsStore Store() {
  std::string path = TheServer().Options().settingsStorePath;
  return path.empty() ? platform::SettingsStore::Default() : platform::SettingsStore(path);
}

}  // namespace

OpcItemHandle CreateTag(const char* itemId, const VARIANT& value, uint16_t quality, bool writable,
                        std::shared_ptr<const ConfirmedClock> confirmed, const FILETIME* sourceTime,
                        const ItemOwner* owner) {
  return TheServer().CreateItem(itemId, value, quality, writable, std::move(confirmed), sourceTime, owner);
}

bool SetTagDataType(OpcItemHandle handle, VARTYPE type) { return TheServer().SetItemDataType(handle, type); }

bool RemoveTag(OpcItemHandle handle) { return TheServer().RemoveItem(handle); }

bool SetTagProperties(OpcItemHandle handle, uint32_t propertyId, const char* propertyName, const VARIANT& value) {
  return TheServer().SetItemProperty(handle, propertyId, propertyName, value);
}

bool UpdateTag(OpcItemHandle handle, const VARIANT& value, uint16_t quality) {
  return TheServer().UpdateItem(handle, value, quality, nullptr);
}

bool UpdateTagWithTimeStamp(OpcItemHandle handle, const VARIANT& value, uint16_t quality, FILETIME timestamp) {
  return TheServer().UpdateItem(handle, value, quality, &timestamp);
}

bool EnableUnknownItemNotification(UnknownItemProc proc) {
  TheServer().unknownItemProc = proc;
  return true;
}

bool EnableWriteNotification(WriteNotifyProc proc, bool convertToNativeType) {
  TheServer().convertWrites = convertToNativeType;
  TheServer().writeProc = proc;
  return true;
}

bool EnableDisconnectNotification(DisconnectProc proc) {
  TheServer().disconnectProc = proc;
  return true;
}

bool EnableDeviceRead(DeviceReadProc proc) {
  TheServer().deviceReadProc = proc;
  return true;
}

bool SetServerVersion(uint16_t major, uint16_t minor, uint16_t build) {
  TheServer().SetVersion(major, minor, build);
  return true;
}

bool SetVendorInfo(const char* vendor) {
  TheServer().SetVendor(vendor ? vendor : "");
  return true;
}

bool UpdateRegistry(const char* clsid, const char* progId, const char* description, const char* exePath) {
  if (!clsid || !exePath) return false;
  platform::SettingsStore store = Store();
  return opcua::RegisterClass(store, clsid, progId ? progId : "", description ? description : "", exePath);
}

bool UnregisterServer(const char* clsid, const char* progId) {
  if (!clsid) return false;
  platform::SettingsStore store = Store();
  return opcua::UnregisterClass(store, clsid, progId ? progId : "");
}

bool AddLocalServiceKeysToRegistry(const char* serviceName) {
  if (!serviceName) return false;
  platform::SettingsStore store = Store();
  return opcua::RegisterLocalService(store, TheServer().Options().classId, serviceName);
}

bool InitWTOPCsvr(const char* clsid, uint32_t rateMs) { return TheServer().Start(clsid ? clsid : "", rateMs); }

uint32_t NumbrClientConnections() { return TheServer().ActivatedSessionCount(); }

void RequestDisconnect() { TheServer().DisconnectClients(); }

bool UninitWTOPCsvr() { return TheServer().Stop(); }

namespace opcua {

void SetServerOptions(const ServerOptions& options) { TheServer().SetOptions(options); }

void AddItemListener(ItemListener* listener) {
  std::lock_guard<std::mutex> lock(TheServer().Mutex());
  TheServer().Space().AddListener(listener);
}

void RemoveItemListener(ItemListener* listener) {
  std::lock_guard<std::mutex> lock(TheServer().Mutex());
  TheServer().Space().RemoveListener(listener);
}

uint16_t BoundPort() { return TheServer().Port(); }

std::vector<SessionInfo> SessionSnapshot() { return TheServer().SessionSnapshot(); }

uint64_t NotificationsSent() { return Subscription::NotificationsSent(); }

std::string NoEndpointReason() { return TheServer().NoEndpointReason(); }

}  // namespace opcua
