#pragma once

// What the status bar says of the publisher to the MQTT broker: the
// broker's state, the queue (changes waiting, its size on disk) and the
// counts since the start.

#include <cstdint>
#include <string>

#include "pubsub/Publisher.h"

// "MQTT connected (MQTT 5): 12 waiting (1.2 MB), 10234 sent, 0 dropped";
// the state reads "connecting", "not connected (<reason>)" or "off
// (<reason>)" otherwise, and ", queue not written" follows while the disk
// refuses the queue.
std::string MqttPanelText(const pubsub::PublisherStatus& status);
// "512 B", "48.0 KB", "1.2 MB", "3.4 GB".
std::string ByteSizeText(uint64_t bytes);
