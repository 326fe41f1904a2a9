/*
 * Implements the OPC toolkit's functions by recording each call as a ToolkitCall in the
 * FakeToolkit singleton, so tests can check what was called and in what order. Items created
 * through the layer go into a map keyed by handle. The Enable functions store callbacks, which the
 * Call methods invoke the way a client would. Record notifies a condition variable that WaitUntil
 * waits on. Reset clears calls, items, settings and callbacks between tests.
 */
#include "FakeToolkit.h"

#include "opcua/ItemListener.h"

#include <atomic>

#include "opcua/UaLog.h"

namespace corvel_test {

FakeToolkit& FakeToolkit::Instance() {
  // Allocated once and never deleted, so it can still be used while the program exits.
  static FakeToolkit* instance = new FakeToolkit();  // lives as long as the layer would
  return *instance;
}

// m_nextHandle is kept, so handles keep growing across tests and a handle from an earlier test is
// never handed out again.
void FakeToolkit::Reset() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
  m_items.clear();
  m_createReturnsZero = false;
  m_clientCount = 0;
  m_noEndpointReason.clear();
  m_lineAtStop.clear();
  m_updateHook = nullptr;
  m_unknown = nullptr;
  m_write = nullptr;
  m_disconnect = nullptr;
  m_read = nullptr;
}

void FakeToolkit::SetClientCount(uint32_t count) {
  std::lock_guard lock(m_mutex);
  m_clientCount = count;
}

uint32_t FakeToolkit::ClientCount() const {
  std::lock_guard lock(m_mutex);
  return m_clientCount;
}

void FakeToolkit::SetNoEndpointReason(const std::string& reason) {
  std::lock_guard lock(m_mutex);
  m_noEndpointReason = reason;
}

std::string FakeToolkit::NoEndpointReason() const {
  std::lock_guard lock(m_mutex);
  return m_noEndpointReason;
}

void FakeToolkit::SetLineAtStop(const std::string& line) {
  std::lock_guard lock(m_mutex);
  m_lineAtStop = line;
}

std::string FakeToolkit::LineAtStop() const {
  std::lock_guard lock(m_mutex);
  return m_lineAtStop;
}

// Returns a copy, so callers can walk it without holding the lock while other threads keep
// recording.
std::vector<ToolkitCall> FakeToolkit::Calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::vector<ToolkitCall> FakeToolkit::Calls(const std::string& function) const {
  std::lock_guard lock(m_mutex);
  std::vector<ToolkitCall> out;
  for (const auto& call : m_calls)
    if (call.function == function) out.push_back(call);
  return out;
}

std::vector<std::string> FakeToolkit::FunctionNames() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& call : m_calls) out.push_back(call.function);
  return out;
}

size_t FakeToolkit::Count(const std::string& function) const { return Calls(function).size(); }

// done runs with the lock held, each time Record notifies and on spurious wakeups. Returns false
// if done is still false when the timeout expires.
bool FakeToolkit::WaitUntil(const std::function<bool(const std::vector<ToolkitCall>&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return done(m_calls); });
}

bool FakeToolkit::HasItem(OpcItemHandle handle) const {
  std::lock_guard lock(m_mutex);
  return m_items.count(handle) != 0;
}

size_t FakeToolkit::ItemCount() const {
  std::lock_guard lock(m_mutex);
  return m_items.size();
}

// An unknown handle gives a default-constructed FakeItem rather than an error.
FakeItem FakeToolkit::Item(OpcItemHandle handle) const {
  std::lock_guard lock(m_mutex);
  auto it = m_items.find(handle);
  return it != m_items.end() ? it->second : FakeItem{};
}

// Returns 0 when no item has this id. AddItem also returns 0 when creation is forced to fail.
OpcItemHandle FakeToolkit::FindItem(const std::string& itemId) const {
  std::lock_guard lock(m_mutex);
  for (const auto& [handle, item] : m_items)
    if (item.itemId == itemId) return handle;
  return 0;
}

void FakeToolkit::SetCreateReturnsZero(bool zero) {
  std::lock_guard lock(m_mutex);
  m_createReturnsZero = zero;
}

void FakeToolkit::SetUpdateHook(std::function<void(const ToolkitCall&)> hook) {
  std::lock_guard lock(m_mutex);
  m_updateHook = std::move(hook);
}

// Notifies after the lock is released, so woken waiters can take it at once.
void FakeToolkit::Record(ToolkitCall call) {
  {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
  }
  m_changed.notify_all();
}

OpcItemHandle FakeToolkit::AddItem(const std::string& itemId, bool writable,
                                   std::shared_ptr<const ConfirmedClock> confirmed, ItemOwner owner) {
  std::lock_guard lock(m_mutex);
  // The handle is taken before the forced-failure check. With the next handle at 5, a forced
  // failure returns 0, and the next successful create gets 6.
  OpcItemHandle handle = m_nextHandle++;
  if (m_createReturnsZero) return 0;
  m_items[handle] = FakeItem{itemId, writable, {}, std::move(confirmed), std::move(owner)};
  return handle;
}

bool FakeToolkit::RemoveItem(OpcItemHandle handle) {
  std::lock_guard lock(m_mutex);
  return m_items.erase(handle) != 0;
}

void FakeToolkit::SetProperty(OpcItemHandle handle, uint32_t id, const VARIANT& value) {
  std::lock_guard lock(m_mutex);
  auto it = m_items.find(handle);
  // A property for an unknown handle is dropped silently; SetTagProperties still returns true.
  if (it != m_items.end()) it->second.properties[id] = OwnedVariant(value);
}

// The hook is copied under the lock and called outside it, so the hook can call Record or other
// locking methods without deadlock.
void FakeToolkit::RunUpdateHook(const ToolkitCall& call) {
  std::function<void(const ToolkitCall&)> hook;
  {
    std::lock_guard lock(m_mutex);
    hook = m_updateHook;
  }
  if (hook) hook(call);
}

// A null argument keeps the stored callback, so each Enable function replaces only its own; only
// Reset clears them.
void FakeToolkit::SetCallbacks(UnknownItemProc unknown, WriteNotifyProc write, DisconnectProc disconnect,
                               DeviceReadProc read) {
  std::lock_guard lock(m_mutex);
  if (unknown) m_unknown = unknown;
  if (write) m_write = write;
  if (disconnect) m_disconnect = disconnect;
  if (read) m_read = read;
}

void FakeToolkit::GetCallbacks(UnknownItemProc& unknown, WriteNotifyProc& write, DisconnectProc& disconnect,
                               DeviceReadProc& read) const {
  std::lock_guard lock(m_mutex);
  unknown = m_unknown;
  write = m_write;
  disconnect = m_disconnect;
  read = m_read;
}

bool FakeToolkit::HasAllCallbacks() const {
  std::lock_guard lock(m_mutex);
  return m_unknown && m_write && m_disconnect && m_read;
}

int FakeToolkit::CallUnknownItem(const std::string& itemName) {
  UnknownItemProc unknown;
  WriteNotifyProc write;
  DisconnectProc disconnect;
  DeviceReadProc read;
  GetCallbacks(unknown, write, disconnect, read);
  if (unknown == nullptr) return static_cast<int>(kNoCallback);
  // The path is everything before the last dot: "Dev.Group.Tag" gives path "Dev.Group". A name
  // without a dot gives an empty path.
  size_t dot = itemName.rfind('.');
  std::string path = dot == std::string::npos ? std::string() : itemName.substr(0, dot);
  return unknown(path.c_str(), itemName.c_str());
}

uint32_t FakeToolkit::CallWrite(OpcItemHandle handle, const VARIANT& value) {
  UnknownItemProc unknown;
  WriteNotifyProc write;
  DisconnectProc disconnect;
  DeviceReadProc read;
  GetCallbacks(unknown, write, disconnect, read);
  if (write == nullptr) return kNoCallback;
  // The callback gets its own copy, so changes it makes to the variant do not reach the caller's
  // value.
  OwnedVariant copy(value);
  uint32_t error = 0;
  write(handle, &copy.v, &error);
  return error;
}

FakeToolkit::ReadResult FakeToolkit::CallDeviceRead(OpcItemHandle handle, const ReadResult& cached) {
  UnknownItemProc unknown;
  WriteNotifyProc write;
  DisconnectProc disconnect;
  DeviceReadProc read;
  GetCallbacks(unknown, write, disconnect, read);
  // Starts from cached, so without a read callback the cached value, quality and time come back
  // unchanged.
  ReadResult result = cached;
  if (read != nullptr) read(handle, &result.value.v, &result.quality, &result.time);
  return result;
}

void FakeToolkit::CallDisconnect(uint32_t clientCount) {
  UnknownItemProc unknown;
  WriteNotifyProc write;
  DisconnectProc disconnect;
  DeviceReadProc read;
  GetCallbacks(unknown, write, disconnect, read);
  if (disconnect != nullptr) disconnect(clientCount);
}

}  // namespace corvel_test

// ---------------------------------------------------------------------------
// The layer's functions.

using corvel_test::FakeToolkit;
using corvel_test::OwnedVariant;
using corvel_test::ToolkitCall;

namespace {
ToolkitCall MakeCall(const char* function) {
  ToolkitCall call;
  call.function = function;
  return call;
}
}  // namespace

OpcItemHandle CreateTag(const char* itemId, const VARIANT& value, uint16_t quality, bool writable,
                        std::shared_ptr<const ConfirmedClock> confirmed, const FILETIME* sourceTime,
                        const ItemOwner* owner) {
  auto& fake = FakeToolkit::Instance();
  // The item is added before the call is recorded, so a waiter that sees CreateTag also finds the
  // item. A forced failure still records the call, with handle 0.
  OpcItemHandle handle = fake.AddItem(itemId != nullptr ? itemId : "", writable, std::move(confirmed),
                                      owner != nullptr ? *owner : ItemOwner{});
  ToolkitCall call = MakeCall("CreateTag");
  call.handle = handle;
  call.text = itemId != nullptr ? itemId : "";
  call.value = OwnedVariant(value);
  call.quality = quality;
  call.flag = writable;
  if (sourceTime != nullptr) call.time = *sourceTime;
  fake.Record(std::move(call));
  return handle;
}

bool SetTagDataType(OpcItemHandle handle, VARTYPE type) {
  auto& fake = FakeToolkit::Instance();
  ToolkitCall call = MakeCall("SetTagDataType");
  call.handle = handle;
  call.number = type;
  fake.Record(std::move(call));
  // The call is recorded even for an unknown handle; the result only tells whether the item
  // exists.
  return fake.HasItem(handle);
}

bool RemoveTag(OpcItemHandle handle) {
  auto& fake = FakeToolkit::Instance();
  // Removed before recording, so a test waiting on RemoveTag no longer finds the item.
  bool removed = fake.RemoveItem(handle);
  ToolkitCall call = MakeCall("RemoveTag");
  call.handle = handle;
  fake.Record(std::move(call));
  return removed;
}

bool SetTagProperties(OpcItemHandle handle, uint32_t propertyId, const char* propertyName, const VARIANT& value) {
  auto& fake = FakeToolkit::Instance();
  fake.SetProperty(handle, propertyId, value);
  ToolkitCall call = MakeCall("SetTagProperties");
  call.handle = handle;
  call.number = propertyId;
  call.text = propertyName != nullptr ? propertyName : "";
  call.value = OwnedVariant(value);
  fake.Record(std::move(call));
  return true;
}

bool UpdateTag(OpcItemHandle handle, const VARIANT& value, uint16_t quality) {
  auto& fake = FakeToolkit::Instance();
  ToolkitCall call = MakeCall("UpdateTag");
  call.handle = handle;
  call.value = OwnedVariant(value);
  call.quality = quality;
  // Recorded by copy, not moved, because the hook needs the same call afterwards.
  fake.Record(call);
  fake.RunUpdateHook(call);
  return true;
}

bool UpdateTagWithTimeStamp(OpcItemHandle handle, const VARIANT& value, uint16_t quality, FILETIME timestamp) {
  auto& fake = FakeToolkit::Instance();
  ToolkitCall call = MakeCall("UpdateTagWithTimeStamp");
  call.handle = handle;
  call.value = OwnedVariant(value);
  call.quality = quality;
  call.time = timestamp;
  fake.Record(call);
  fake.RunUpdateHook(call);
  return true;
}

bool EnableUnknownItemNotification(UnknownItemProc proc) {
  auto& fake = FakeToolkit::Instance();
  fake.SetCallbacks(proc, nullptr, nullptr, nullptr);
  fake.Record(MakeCall("EnableUnknownItemNotification"));
  return true;
}

bool EnableWriteNotification(WriteNotifyProc proc, bool convertToNativeType) {
  auto& fake = FakeToolkit::Instance();
  fake.SetCallbacks(nullptr, proc, nullptr, nullptr);
  ToolkitCall call = MakeCall("EnableWriteNotification");
  call.flag = convertToNativeType;
  fake.Record(std::move(call));
  return true;
}

bool EnableDisconnectNotification(DisconnectProc proc) {
  auto& fake = FakeToolkit::Instance();
  fake.SetCallbacks(nullptr, nullptr, proc, nullptr);
  fake.Record(MakeCall("EnableDisconnectNotification"));
  return true;
}

bool EnableDeviceRead(DeviceReadProc proc) {
  auto& fake = FakeToolkit::Instance();
  fake.SetCallbacks(nullptr, nullptr, nullptr, proc);
  fake.Record(MakeCall("EnableDeviceRead"));
  return true;
}

bool SetServerVersion(uint16_t major, uint16_t minor, uint16_t build) {
  ToolkitCall call = MakeCall("SetServerVersion");
  // Packs the version into one number: major 3, minor 2, build 1 gives 0x030201.
  call.number = (static_cast<uint32_t>(major) << 16) | (static_cast<uint32_t>(minor) << 8) | build;
  FakeToolkit::Instance().Record(std::move(call));
  return true;
}

bool SetVendorInfo(const char* vendor) {
  ToolkitCall call = MakeCall("SetVendorInfo");
  call.text = vendor != nullptr ? vendor : "";
  FakeToolkit::Instance().Record(std::move(call));
  return true;
}

bool UpdateRegistry(const char* clsid, const char* /*progId*/, const char* /*description*/, const char* /*exePath*/) {
  ToolkitCall call = MakeCall("UpdateRegistry");
  call.text = clsid != nullptr ? clsid : "";
  FakeToolkit::Instance().Record(std::move(call));
  return true;
}

bool UnregisterServer(const char* clsid, const char* /*progId*/) {
  ToolkitCall call = MakeCall("UnregisterServer");
  call.text = clsid != nullptr ? clsid : "";
  FakeToolkit::Instance().Record(std::move(call));
  return true;
}

bool AddLocalServiceKeysToRegistry(const char* serviceName) {
  ToolkitCall call = MakeCall("AddLocalServiceKeysToRegistry");
  call.text = serviceName != nullptr ? serviceName : "";
  FakeToolkit::Instance().Record(std::move(call));
  return true;
}

bool InitWTOPCsvr(const char* clsid, uint32_t rateMs) {
  ToolkitCall call = MakeCall("InitWTOPCsvr");
  call.text = clsid != nullptr ? clsid : "";
  call.number = rateMs;
  FakeToolkit::Instance().Record(std::move(call));
  return true;
}

uint32_t NumbrClientConnections() {
  // Recorded before the configured count is returned, so tests can see that the count was asked
  // for.
  FakeToolkit::Instance().Record(MakeCall("NumbrClientConnections"));
  return FakeToolkit::Instance().ClientCount();
}

void RequestDisconnect() { FakeToolkit::Instance().Record(MakeCall("RequestDisconnect")); }

namespace {
// Atomic, so SetLogSink and UninitWTOPCsvr can set and read it without a lock.
std::atomic<opcua::LogSink> gFakeLogSink{nullptr};
}

bool UninitWTOPCsvr() {
  FakeToolkit::Instance().Record(MakeCall("UninitWTOPCsvr"));
  const std::string line = FakeToolkit::Instance().LineAtStop();
  // The line set by SetLineAtStop reaches the sink only when a sink is installed and the line is
  // not empty.
  if (opcua::LogSink sink = gFakeLogSink.load(); sink != nullptr && !line.empty()) sink(line.c_str());
  return true;
}

namespace opcua {
void SetServerOptions(const ServerOptions& options) {
  ToolkitCall call = MakeCall("SetServerOptions");
  call.text = options.classId;
  // Only the class id and port of the options are recorded.
  call.number = options.port;
  FakeToolkit::Instance().Record(std::move(call));
}

// Always 0; the fake never binds a port.
uint16_t BoundPort() { return 0; }

std::string NoEndpointReason() { return corvel_test::FakeToolkit::Instance().NoEndpointReason(); }

// The layer's diagnostics: only the line at the stop (SetLineAtStop).
void SetLogSink(LogSink sink) { gFakeLogSink = sink; }

void AddItemListener(ItemListener* /*listener*/) { FakeToolkit::Instance().Record(MakeCall("AddItemListener")); }

void RemoveItemListener(ItemListener* /*listener*/) { FakeToolkit::Instance().Record(MakeCall("RemoveItemListener")); }

// No clients reach the recording layer.
std::vector<SessionInfo> SessionSnapshot() { return {}; }

uint64_t NotificationsSent() { return 0; }
}  // namespace opcua
