#pragma once

// The name-tag protocol as the dispatcher reaches it: a frame on a
// connection that no device is bound to yet is executed at once, a frame of
// a bound name-tag device is queued on that device. The name-tag protocol
// implements it; while none is installed the dispatcher refuses such frames.

#include <memory>

#include "activetag/IActiveTagDispatcher.h"

class CDEVICE;
class CIODEVLIST;
class CSOCKETMSG;

class INameTagHandler {
 public:
  virtual ~INameTagHandler() = default;
  // Runs one frame without a device, on the main thread. A negative result
  // closes the connection.
  virtual int ExecuteRtuCommand(CIODEVLIST* devList, CSOCKETMSG* connection, ActiveTagMessage message) = 0;
  // Queues one frame on a name-tag device's worker.
  virtual void QueueMessage(const std::shared_ptr<CDEVICE>& device, ActiveTagMessage message) = 0;
};
