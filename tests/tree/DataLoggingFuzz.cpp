// Item names as clients send them, through the data-logging command parser.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tree/OpcProc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  DataLoggingCommand command;
  if (ParseDataLoggingCommand(name, command) == DataLoggingParse::Ok) {
    if (command.deviceName.size() > DataLoggingCommand::kMaxField ||
        command.address.size() > DataLoggingCommand::kMaxField || command.name.size() > DataLoggingCommand::kMaxField)
      __builtin_trap();
  }
  // The same name with the mark in front reaches the field parsing.
  name.insert(0, "datalogging\\");
  ParseDataLoggingCommand(name, command);
  return 0;
}
