#pragma once

// The OPC layer's callbacks and the item map they use. One object per
// process, made by the main window after the device list and deleted only
// after the layer has been uninitialised; a callback that comes while none
// exists is answered as for an unknown item.
//
// The callbacks run on the layer's threads. Each pins the tag, node and
// device it works on (ItemRef) under the map lock and lets the lock go
// before it waits for a device, a plug-in or an acknowledgement; values go
// out through the publication queue only.

#include <cstdint>
#include <string>

#include "tree/ItemMap.h"
#include "opcua/Toolkit.h"

class CTAG;
class CDeviceNode;
class IDeviceLookup;

// The fields of a data-logging command, an unknown item named
// "...datalogging...\<device full name>\<IPv4 address>\<port>\<name>\<number>".
struct DataLoggingCommand {
  static constexpr size_t kMaxField = 259;
  std::string deviceName;
  std::string address;
  uint16_t port = 0;
  std::string name;
  uint16_t number = 0;
};

enum class DataLoggingParse {
  NotACommand,  // the name does not hold "datalogging"
  Invalid,      // a field is too long or a number is not a decimal 0..65535
  Ok,
};

DataLoggingParse ParseDataLoggingCommand(const std::string& itemName, DataLoggingCommand& out);

class COPCPROC {
 public:
  // Registers the four callbacks with the OPC layer and becomes the object
  // they reach.
  explicit COPCPROC(IDeviceLookup* devList);
  // Frees the map's entries (not the tags); waits for callbacks still running.
  ~COPCPROC();
  COPCPROC(const COPCPROC&) = delete;
  COPCPROC& operator=(const COPCPROC&) = delete;

  // A client asked for an item that does not exist: the data-logging command.
  // Returns the device's result, or 0 when the name is no command for a
  // known device. Never creates an item.
  int HandleUnknownItem(const std::string& itemName);
  // A client writes an item: *error 0, OPC_E_INVALIDHANDLE or E_FAIL.
  void HandleWriteNotify(OpcItemHandle handle, VARIANT* newValue, uint32_t* error);
  // A client reads an item from the device.
  void HandleDeviceRead(OpcItemHandle handle, VARIANT* value, uint16_t* quality, FILETIME* time);
  // Writes through a one-shot plug-in session and publishes the outcome.
  void WritePluginTag(CTAG& tag, CDeviceNode& device, const VARIANT& newValue, uint32_t* error);

  COPCItemMap& GetItemMap() { return m_mapItems; }

  // The device list is about to go: no callback reaches it from now on.
  // Waits for the callbacks that are running.
  void DetachDeviceList();

  // The callbacks as the OPC layer calls them.
  static int UnknownTagProc(const char* path, const char* itemName);
  static void WriteNotifyProc(OpcItemHandle handle, VARIANT* newValue, uint32_t* error);
  static void DisconnectProc(uint32_t clientCount);
  static void DeviceReadProc(OpcItemHandle handle, VARIANT* value, uint16_t* quality, FILETIME* time);

  COPCItemMap m_mapItems;
  IDeviceLookup* m_pDevList;

 private:
  void RefuseWrite(CTAG& tag, CDeviceNode& device, uint32_t* error);
  void WriteNameTag(CTAG& tag, CDeviceNode& device, const VARIANT& newValue, uint32_t* error);
  void ReadNameTag(CTAG& tag, CDeviceNode& device, VARIANT* value, uint16_t* quality, FILETIME* time);
  // A read's answer: what the tag's item shows (value, quality and time).
  static void AnswerShown(const CTAG& tag, VARIANT* value, uint16_t* quality, FILETIME* time);
};
