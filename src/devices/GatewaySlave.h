#pragma once

// What the device objects and the dispatcher need of a gateway slave
// connection (a cellular device connected to port 9500) and of the map of
// such connections that the main window keeps. The gateway implements them.
//
// A device and its slave connection point at each other: the device holds
// the connection (std::shared_ptr, so it is never freed under the device),
// the connection holds the device only weakly (PinNode(device) gives a
// std::shared_ptr for as long as a call needs it).

#include <cstdint>
#include <memory>

class CDEVICE;

class IGatewaySlave {
 public:
  virtual ~IGatewaySlave() = default;

  // The MAC the connection learnt from its registration frame or probe.
  virtual bool MacEquals(const uint8_t mac[6]) const = 0;
  // Links the device (null unlinks) and marks the connection registered
  // (unregistered after an unlink). Any thread.
  virtual void SetDevice(CDEVICE* device) = 0;
  // Whether the connection is linked to that device. Any thread.
  virtual bool IsLinkedTo(const CDEVICE* device) const = 0;
  // The product id the device announced; takes the connection off the
  // reaper's list. Any thread.
  virtual void RegisterModel(uint16_t modelId) = 0;
  // Closes the connection when it is open; with flag 1 the linked device's
  // active-tag connection is dropped first. Main thread.
  virtual void SocketDisconnect(int flag) = 0;
};

class IGatewaySlaveMap {
 public:
  virtual ~IGatewaySlaveMap() = default;
  // The first slave connection whose MAC equals mac, or null. Main thread
  // (the map is edited there).
  virtual std::shared_ptr<IGatewaySlave> FindSlaveDeviceByMac(const uint8_t mac[6]) = 0;
};
