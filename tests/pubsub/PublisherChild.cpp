// A publisher in a process of its own, for the tests that kill it: it
// publishes to the broker given with the queue given, takes the listener's
// calls as lines on its standard input and answers each with "ok" once
// handed over. It never ends by itself: the test kills it.
//
//   PublisherChild <broker url> <queue path> <writers' store path> <publisher id>
//   create <handle> <writer id> <device> <item id> <value>
//   start
//   change <handle> <value> <source time, 100 ns ticks>
//   waiting             answers "waiting <changes>" (the changes not yet acknowledged)

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "opcua/Types.h"
#include "pubsub/Publisher.h"

namespace {

opcua::DataValue Double(double value, opcua::DateTime at) {
  opcua::DataValue dv = opcua::DataValue::Of(opcua::Variant::Double(value));
  dv.sourceTimestamp = at;
  return dv;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: PublisherChild <broker url> <queue path> <writers' store path> <publisher id>\n";
    return 2;
  }
  pubsub::PublisherConfig config;
  config.settings.broker = argv[1];
  config.queuePath = argv[2];
  config.writerStorePath = argv[3];
  config.settings.publisherId = argv[4];
  config.log = [](const std::string& line) { std::cerr << line << std::endl; };
  config.batchInterval = std::chrono::milliseconds(5);
  config.keepAliveSeconds = 5;
  config.firstRetry = std::chrono::milliseconds(20);
  config.lastRetry = std::chrono::milliseconds(200);
  // Lives until the kill: never destroyed, so that nothing of a stop runs.
  pubsub::Publisher* publisher = pubsub::Publisher::Create(config).release();
  if (!publisher) return 3;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "create") {
      uint32_t handle = 0, writerId = 0;
      std::string device, itemId;
      double value = 0;
      in >> handle >> writerId >> device >> itemId >> value;
      publisher->OnItemCreated(handle, itemId, {static_cast<uint16_t>(writerId), device}, 11,
                               Double(value, 134417970000000000));
    } else if (command == "start") {
      publisher->Start();
    } else if (command == "change") {
      uint32_t handle = 0;
      double value = 0;
      opcua::DateTime at = 0;
      in >> handle >> value >> at;
      publisher->OnItemChanged(handle, Double(value, at));
    } else if (command == "waiting") {
      std::cout << "waiting " << publisher->Status().waitingChanges << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  // The test closed its end: wait for the kill.
  for (;;) ::pause();
}
