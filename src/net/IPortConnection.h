#pragma once

// What a TCP listener needs of the protocol object of a gateway master,
// gateway slave or command-port connection. The listener makes one per
// accepted connection, hands it every received chunk and ends it when the
// connection ends: through the deferred-delete thread, or at once during
// shutdown. Main thread, except the destructor.

#include <cstdint>

class IPortConnection {
 public:
  // Stops the object's own threads.
  virtual ~IPortConnection() = default;

  // One received chunk. false closes the connection.
  virtual bool SocketReceiveData(const uint8_t* bytes, int count) = 0;

  // Detaches the monitor display before the object is ended.
  virtual void DetachMessageSink() = 0;

  // The connection has ended: the object drops its reference to it.
  virtual void ClearSocket() = 0;
};
