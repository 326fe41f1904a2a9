#pragma once

// What the window shows of the parts that only the shell reaches on its main
// thread (the device list, the gateway's connection maps, the publisher):
// the shell hands the console a snapshot of each on its timers, and at once
// when a device's state changes; the console keeps the newest and answers
// from it on its own threads. A device whose state differs from the last
// snapshot is told to the event streams as a "device" event.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console/EventStreams.h"
#include "console/Json.h"
#include "opcua/Types.h"
#include "pubsub/Publisher.h"

namespace console {

// One device of the device list.
struct DeviceRow {
  std::string name;
  std::string model;
  std::string address;  // as the tree shows it (IP address, or how it is reached)
  std::string mac;      // "00-11-22-33-44-55"; empty when it has none
  bool connected = false;
};

// The gateway (cellular units behind the slave port 9500, the Modbus/TCP
// masters of the master port) and the monitors of the command port (9300).
struct GatewayView {
  struct Unit {
    std::string address;
    std::string mac;
  };
  std::vector<Unit> units;            // registered cellular units
  size_t slaveConnections = 0;        // connections of the slave port, registered or not
  std::vector<std::string> masters;   // addresses of the master connections
  std::vector<std::string> commands;  // addresses of the command port's monitors
};

// The publisher to the MQTT broker, as the status bar shows it.
struct PublisherView {
  pubsub::PublisherStatus status;
  std::string text;  // the status bar's line
};

class ShellViews {
 public:
  // itemsPerDevice: the items of each device by its name (the item feed).
  ShellViews(EventStreams& streams, std::function<std::map<std::string, size_t>()> itemsPerDevice);

  // The device list as it stands (any order); now: when the shell took it.
  // The first snapshot's states count from the console's start.
  void SetDevices(const std::vector<DeviceRow>& rows, opcua::DateTime now);
  void SetGateway(GatewayView view);
  // None: no publisher runs ("MQTT Broker" is empty).
  void SetPublisher(std::optional<PublisherView> view);

  // JSON answers.
  std::string DevicesJson() const;
  std::string GatewayJson() const;
  std::string PublisherJson() const;

  // For the metrics.
  struct DeviceCounts {
    size_t connected = 0;
    size_t lost = 0;
  };
  DeviceCounts CountDevices() const;
  std::optional<pubsub::PublisherStatus> Publisher() const;

 private:
  struct Device {
    DeviceRow row;
    opcua::DateTime since = 0;  // when its state began, as the console saw it
  };
  static void WriteDevice(JsonWriter& w, const Device& device, size_t items);

  EventStreams& m_streams;
  const std::function<std::map<std::string, size_t>()> m_itemsPerDevice;
  mutable std::mutex m_mutex;
  std::map<std::string, Device> m_devices;  // by name
  bool m_haveDevices = false;
  GatewayView m_gateway;
  std::optional<PublisherView> m_publisher;
};

}  // namespace console
