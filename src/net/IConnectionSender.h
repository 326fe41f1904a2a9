#pragma once

// One accepted TCP connection as its protocol objects see it: the remote
// address, the connected state, the one-slot send buffer and closing.
// Implemented by the TCP listener's connection object, which owns the socket
// descriptor. Shared (std::shared_ptr) because writers on other threads may
// still hold it when the main thread drops the connection.

#include <cstddef>
#include <cstdint>
#include <string>

class IConnectionSender {
 public:
  enum class SendResult {
    kSent,      // the block is in the slot and went out (an unsent tail stays there until it has gone)
    kSlotBusy,  // the slot still held a block: nothing was taken, nothing sent
    kFailed,    // the send failed or the connection is no longer connected: the slot is empty again
  };

  virtual ~IConnectionSender() = default;

  // Dotted IPv4 text of the remote end ("a.b.c.d", never the IPv6-mapped
  // form), read from the socket now; empty once it can no longer be read.
  virtual std::string RemoteAddress() const = 0;

  // The connection is still open. Any thread.
  virtual bool IsConnected() const = 0;

  // Takes a copy of the bytes into the empty send slot and sends it at once,
  // under the connection's lock. A busy slot fails at once; it is never
  // waited for. Any thread.
  virtual SendResult Send(const uint8_t* bytes, size_t count) = 0;

  // Closes the connection when it is open. Main thread. The connection's
  // protocol object must still exist when this returns: its end is handled
  // later, like any disconnect, because the caller may be inside that
  // object's own stack (a dispatcher closing an older connection of the
  // same device).
  virtual void Close() = 0;
};
