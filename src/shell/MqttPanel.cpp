#include "shell/MqttPanel.h"

#include "base/SharedDefs.h"

std::string ByteSizeText(uint64_t bytes) {
  if (bytes < 1024) return StringFormat("%llu B", static_cast<unsigned long long>(bytes));
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double size = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (size >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    size /= 1024;
    ++unit;
  }
  return StringFormat("%.1f %s", size, units[unit]);
}

std::string MqttPanelText(const pubsub::PublisherStatus& status) {
  using pubsub::SessionState;
  std::string state;
  switch (status.state) {
    case SessionState::Connected:
      state = status.protocolVersion == 5 ? "connected (MQTT 5)" : "connected (MQTT 3.1.1)";
      break;
    case SessionState::Connecting:
      state = "connecting";
      break;
    case SessionState::Waiting:
      state = status.reason.empty() ? "not connected" : "not connected (" + status.reason + ")";
      break;
    case SessionState::Stopped:
      state = status.reason.empty() ? "off" : "off (" + status.reason + ")";
      break;
  }
  std::string text = StringFormat(
      "MQTT %s: %llu waiting (%s), %llu sent, %llu dropped", state.c_str(),
      static_cast<unsigned long long>(status.waitingChanges), ByteSizeText(status.queueBytes).c_str(),
      static_cast<unsigned long long>(status.sentChanges), static_cast<unsigned long long>(status.droppedChanges));
  if (status.diskFailing) text += ", queue not written";
  return text;
}
