#pragma once

// A recording stand-in for the OPC layer (opcua/Toolkit.h) for unit tests:
// every call is recorded in order, items are kept as the layer would keep
// them, and a test drives the registered callbacks as the layer's threads
// would. Link corvel_fake_toolkit instead of corvel_opcua.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OwnedVariant.h"
#include "opcua/Toolkit.h"

namespace corvel_test {

// One call into the layer.
struct ToolkitCall {
  std::string function;
  OpcItemHandle handle = 0;
  std::string text;  // item id, property name, class id or vendor
  OwnedVariant value;
  uint16_t quality = 0;
  bool flag = false;    // writable, convert-to-native-type
  uint32_t number = 0;  // property id, update rate, data type
  FILETIME time{0, 0};  // an update's time stamp, an item's time as made
};

// What the layer holds for one item.
struct FakeItem {
  std::string itemId;
  bool writable = false;
  std::map<uint32_t, OwnedVariant> properties;
  std::shared_ptr<const ConfirmedClock> confirmed;  // as CreateTag gave it
  ItemOwner owner;                                  // as CreateTag gave it (none: empty)
};

class FakeToolkit {
 public:
  static FakeToolkit& Instance();

  // Forgets calls, items, callbacks and scripting. Handles keep counting:
  // they are never reused, as the real layer promises.
  void Reset();

  std::vector<ToolkitCall> Calls() const;
  std::vector<ToolkitCall> Calls(const std::string& function) const;
  std::vector<std::string> FunctionNames() const;
  size_t Count(const std::string& function) const;
  // Waits until done(calls) holds; false when the time-out passes first.
  bool WaitUntil(const std::function<bool(const std::vector<ToolkitCall>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  bool HasItem(OpcItemHandle handle) const;
  size_t ItemCount() const;
  FakeItem Item(OpcItemHandle handle) const;                // empty when none
  OpcItemHandle FindItem(const std::string& itemId) const;  // 0 when none

  // What NumbrClientConnections answers (0 after Reset).
  void SetClientCount(uint32_t count);
  uint32_t ClientCount() const;
  // What opcua::NoEndpointReason answers ("" after Reset).
  void SetNoEndpointReason(const std::string& reason);
  std::string NoEndpointReason() const;

  // CreateTag answers 0 (no item) while set.
  void SetCreateReturnsZero(bool zero);
  // UninitWTOPCsvr hands this line (unless empty) to the log sink the
  // program installed (opcua::SetLogSink), as the layer writes what it
  // counted at its stop.
  void SetLineAtStop(const std::string& line);
  std::string LineAtStop() const;
  // Runs inside every UpdateTag and UpdateTagWithTimeStamp after the call is
  // recorded, outside the fake's lock, so a test may hold the caller there.
  void SetUpdateHook(std::function<void(const ToolkitCall&)> hook);

  // The registered callbacks, called on the calling thread. Without a
  // registered callback the result is kNoCallback.
  static constexpr uint32_t kNoCallback = 0xFFFFFFFFu;
  bool HasAllCallbacks() const;
  int CallUnknownItem(const std::string& itemName);
  uint32_t CallWrite(OpcItemHandle handle, const VARIANT& value);
  struct ReadResult {
    OwnedVariant value;
    uint16_t quality = 0;
    FILETIME time{0, 0};
  };
  // cached: what the layer holds for the item before the call.
  ReadResult CallDeviceRead(OpcItemHandle handle, const ReadResult& cached);
  void CallDisconnect(uint32_t clientCount);

  // Used by the layer functions.
  void Record(ToolkitCall call);
  OpcItemHandle AddItem(const std::string& itemId, bool writable, std::shared_ptr<const ConfirmedClock> confirmed,
                        ItemOwner owner = {});
  bool RemoveItem(OpcItemHandle handle);
  void SetProperty(OpcItemHandle handle, uint32_t id, const VARIANT& value);
  void RunUpdateHook(const ToolkitCall& call);
  void SetCallbacks(UnknownItemProc unknown, WriteNotifyProc write, DisconnectProc disconnect, DeviceReadProc read);
  void GetCallbacks(UnknownItemProc& unknown, WriteNotifyProc& write, DisconnectProc& disconnect,
                    DeviceReadProc& read) const;

 private:
  FakeToolkit() = default;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<ToolkitCall> m_calls;
  std::map<OpcItemHandle, FakeItem> m_items;
  OpcItemHandle m_nextHandle = 1;
  bool m_createReturnsZero = false;
  uint32_t m_clientCount = 0;
  std::string m_noEndpointReason;
  std::string m_lineAtStop;
  std::function<void(const ToolkitCall&)> m_updateHook;
  UnknownItemProc m_unknown = nullptr;
  WriteNotifyProc m_write = nullptr;
  DisconnectProc m_disconnect = nullptr;
  DeviceReadProc m_read = nullptr;
};

}  // namespace corvel_test
