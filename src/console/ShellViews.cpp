/*
 * Keeps the shell's newest snapshots of the device list, the gateway and the publisher under one
 * mutex, and renders them as JSON for the console's threads. SetDevices merges each device list
 * into the stored one. For every device that appeared, changed connection state or changed
 * address, model or MAC, and for every device that vanished, it builds a "device" event, and it
 * publishes all of them as one batch. SetGateway and SetPublisher replace their view whole. Item
 * counts come from the callback, which is called before the mutex is taken so that it never runs
 * under it.
 */
#include "console/ShellViews.h"

#include <set>

namespace console {

namespace {

// Stopped, and any value outside the listed cases, is shown as "off".
const char* StateText(pubsub::SessionState state) {
  switch (state) {
    case pubsub::SessionState::Connecting:
      return "connecting";
    case pubsub::SessionState::Connected:
      return "connected";
    case pubsub::SessionState::Waiting:
      return "not connected";
    case pubsub::SessionState::Stopped:
      break;
  }
  return "off";
}

}  // namespace

ShellViews::ShellViews(EventStreams& streams, std::function<std::map<std::string, size_t>()> itemsPerDevice)
    : m_streams(streams), m_itemsPerDevice(std::move(itemsPerDevice)) {}

// The item count is passed in because it comes from the callback and not from the stored row.
void ShellViews::WriteDevice(JsonWriter& w, const Device& device, size_t items) {
  w.StartObject();
  WriteKeyText(w, "name", device.row.name);
  WriteKeyText(w, "model", device.row.model);
  WriteKeyText(w, "address", device.row.address);
  WriteKeyText(w, "mac", device.row.mac);
  w.Key("state");
  w.String(device.row.connected ? "connected" : "lost");
  w.Key("since");
  WriteTime(w, device.since);
  w.Key("items");
  w.Uint64(items);
  w.EndObject();
}

void ShellViews::SetDevices(const std::vector<DeviceRow>& rows, opcua::DateTime now) {
  const auto items = m_itemsPerDevice ? m_itemsPerDevice() : std::map<std::string, size_t>{};
  auto countOf = [&](const std::string& name) {
    auto it = items.find(name);
    return it == items.end() ? size_t{0} : it->second;
  };
  std::string events;
  JsonBuffer buffer;
  std::lock_guard<std::mutex> lock(m_mutex);
  std::set<std::string> present;
  for (const DeviceRow& row : rows) {
    present.insert(row.name);
    auto it = m_devices.find(row.name);
    if (it == m_devices.end()) {
      // A new device's state counts from this snapshot's time. After the first snapshot, a new
      // device is also told as an event.
      it = m_devices.emplace(row.name, Device{row, now}).first;
    } else {
      const bool changed = it->second.row.connected != row.connected;
      const bool moved =
          it->second.row.address != row.address || it->second.row.model != row.model || it->second.row.mac != row.mac;
      // Only a flip of connected resets since. A changed address, model or MAC alone keeps the old
      // time but still sends an event.
      if (changed) it->second.since = now;
      it->second.row = row;
      if (!changed && !moved) continue;
    }
    // On the first call every stored device is in this list, so the removal loop below finds
    // nothing and no event at all goes out.
    if (!m_haveDevices) continue;  // the first snapshot is the starting point
    // One buffer is reused for every row, so it is cleared before each event is written.
    buffer.Clear();
    JsonWriter w(buffer);
    WriteDevice(w, it->second, countOf(row.name));
    events += EventText("device", TextOf(buffer));
  }
  for (auto it = m_devices.begin(); it != m_devices.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    buffer.Clear();
    JsonWriter w(buffer);
    w.StartObject();
    WriteKeyText(w, "name", it->first);
    w.Key("removed");
    w.Bool(true);
    w.EndObject();
    events += EventText("device", TextOf(buffer));
    // A removed device is told by its name with "removed": true and is then dropped from the
    // store.
    it = m_devices.erase(it);
  }
  m_haveDevices = true;
  // All events of one call travel as a single shared string in one Publish. Nothing is sent when
  // nothing changed.
  if (!events.empty()) m_streams.Publish(std::make_shared<const std::string>(std::move(events)));
}

void ShellViews::SetGateway(GatewayView view) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_gateway = std::move(view);
}

void ShellViews::SetPublisher(std::optional<PublisherView> view) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_publisher = std::move(view);
}

std::string ShellViews::DevicesJson() const {
  const auto items = m_itemsPerDevice ? m_itemsPerDevice() : std::map<std::string, size_t>{};
  JsonBuffer buffer;
  JsonWriter w(buffer);
  std::lock_guard<std::mutex> lock(m_mutex);
  w.StartArray();
  for (const auto& [name, device] : m_devices) {
    auto it = items.find(name);
    // A device the callback does not list shows 0 items.
    WriteDevice(w, device, it == items.end() ? 0 : it->second);
  }
  w.EndArray();
  return TextOf(buffer);
}

std::string ShellViews::GatewayJson() const {
  JsonBuffer buffer;
  JsonWriter w(buffer);
  std::lock_guard<std::mutex> lock(m_mutex);
  w.StartObject();
  w.Key("units");
  w.StartArray();
  for (const auto& unit : m_gateway.units) {
    w.StartObject();
    WriteKeyText(w, "address", unit.address);
    WriteKeyText(w, "mac", unit.mac);
    w.EndObject();
  }
  w.EndArray();
  w.Key("slaveConnections");
  w.Uint64(m_gateway.slaveConnections);
  w.Key("masters");
  w.StartArray();
  for (const auto& address : m_gateway.masters) WriteText(w, address);
  w.EndArray();
  w.Key("commandMonitors");
  w.StartArray();
  for (const auto& address : m_gateway.commands) WriteText(w, address);
  w.EndArray();
  w.EndObject();
  return TextOf(buffer);
}

std::string ShellViews::PublisherJson() const {
  JsonBuffer buffer;
  JsonWriter w(buffer);
  std::lock_guard<std::mutex> lock(m_mutex);
  w.StartObject();
  w.Key("enabled");
  // When no publisher runs, the object holds only "enabled": false.
  w.Bool(m_publisher.has_value());
  if (m_publisher) {
    const pubsub::PublisherStatus& s = m_publisher->status;
    WriteKeyText(w, "broker", s.broker);
    w.Key("state");
    w.String(StateText(s.state));
    WriteKeyText(w, "reason", s.reason);
    w.Key("protocolVersion");
    w.Int(s.protocolVersion);
    w.Key("waitingChanges");
    w.Uint64(s.waitingChanges);
    w.Key("queueBytes");
    w.Uint64(s.queueBytes);
    w.Key("sentChanges");
    w.Uint64(s.sentChanges);
    w.Key("droppedChanges");
    w.Uint64(s.droppedChanges);
    w.Key("queueWritable");
    // queueWritable is the inverse of diskFailing.
    w.Bool(!s.diskFailing);
    WriteKeyText(w, "text", m_publisher->text);
  }
  w.EndObject();
  return TextOf(buffer);
}

ShellViews::DeviceCounts ShellViews::CountDevices() const {
  DeviceCounts counts;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& [name, device] : m_devices) ++(device.row.connected ? counts.connected : counts.lost);
  return counts;
}

std::optional<pubsub::PublisherStatus> ShellViews::Publisher() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_publisher) return std::nullopt;
  return m_publisher->status;
}

}  // namespace console
