#pragma once

// Hands an ended gateway connection to the deferred-delete thread. The job
// shuts the connection down there (its threads stop, its queued requests are
// completed) and drops the listener's reference; the memory goes with the
// last reference, which a linked device or a master thread may still hold
// for a moment.

#include <memory>

#include "tree/ObjectEraseThread.h"

template <class T>
struct GatewayEraseHolder {
  explicit GatewayEraseHolder(std::shared_ptr<T> connection) : object(std::move(connection)) {}
  ~GatewayEraseHolder() {
    if (object) object->Shutdown();
  }
  GatewayEraseHolder(const GatewayEraseHolder&) = delete;
  GatewayEraseHolder& operator=(const GatewayEraseHolder&) = delete;

  std::shared_ptr<T> object;
};

// message: WM_ERASE_MASTER_CONNECTION or WM_ERASE_SLAVE_CONNECTION.
template <class T>
std::unique_ptr<EraseItem> MakeGatewayEraseItem(int message, std::shared_ptr<T> connection) {
  return MakeEraseItem(message, new GatewayEraseHolder<T>(std::move(connection)));
}
