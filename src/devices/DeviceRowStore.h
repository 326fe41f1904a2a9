#pragma once

// Where a device's Auto Save goes: the configuration store's per-device
// save and delete of its rows in OPC.mdb. The configuration adapter
// implements it and hands itself to the device list.

class CDEVICE;

class IDeviceRowStore {
 public:
  virtual ~IDeviceRowStore() = default;
  // Rewrites the device's rows. False when nothing could be written.
  virtual bool SaveDeviceRows(CDEVICE& device) = 0;
  // Deletes the device's rows; the device may already have left the list.
  virtual bool DeleteDeviceRows(CDEVICE& device) = 0;
};
