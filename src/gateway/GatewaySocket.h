#pragma once

// Sending and closing on a gateway connection's socket, as the master and
// command connections do it on the main thread.

#include <cstdint>
#include <memory>
#include <string>

#include "net/IConnectionSender.h"

namespace gateway {

// Hands count bytes to socket. Returns count when they went out; -1 for no
// bytes, a send slot still busy (logged with port while the system log is
// on) or a failed send; -99 without a connected socket or when the send
// threw ("(peer)where what" while the system log is on).
int SendOnSocket(const std::shared_ptr<IConnectionSender>& socket, const uint8_t* bytes, int count,
                 const std::string& peer, int port, const std::string& where);

// Closes a connected socket; what it throws is logged as "(peer)where what"
// while the system log is on.
void CloseSocket(const std::shared_ptr<IConnectionSender>& socket, const std::string& peer, const std::string& where);

}  // namespace gateway
