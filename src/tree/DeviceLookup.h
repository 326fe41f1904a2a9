#pragma once

// What the OPC callbacks need of the device list: finding a device by its
// full name. The device list implements it.

#include <memory>
#include <string>

class CDeviceNode;

class IDeviceLookup {
 public:
  virtual ~IDeviceLookup() = default;
  // The first device whose full name equals fullName exactly (case-sensitive),
  // or null. The result keeps the device alive while the caller uses it, even
  // when the list drops the device meanwhile.
  virtual std::shared_ptr<CDeviceNode> FindDeviceNode(const std::string& fullName) = 0;
};
