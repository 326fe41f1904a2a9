/*
 * Wraps sends and closes on a gateway socket, turning results and exceptions into return codes and
 * optional system-log lines.
 */
#include "gateway/GatewaySocket.h"

#include <exception>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"

namespace gateway {

namespace {

void LogSystemLine(const std::string& text) {
  if (gEnableSystemLog.load() != 0) CLog::ShowLog(text, 0);
}

}  // namespace

int SendOnSocket(const std::shared_ptr<IConnectionSender>& socket, const uint8_t* bytes, int count,
                 const std::string& peer, int port, const std::string& where) {
  // The socket is checked before the arguments, so a missing or disconnected socket yields -99
  // even for empty input.
  if (!socket || !socket->IsConnected()) return -99;
  if (bytes == nullptr || count <= 0) return -1;
  try {
    switch (socket->Send(bytes, static_cast<size_t>(count))) {
      case IConnectionSender::SendResult::kSent:
        return count;
      case IConnectionSender::SendResult::kSlotBusy:
        LogSystemLine(StringFormat("(%s)Port %d Send Socket data fail,Buffer is not NULL.", peer.c_str(), port));
        return -1;
      case IConnectionSender::SendResult::kFailed:
        return -1;
    }
  } catch (const std::exception& e) {
    LogSystemLine(StringFormat("(%s)%s %s", peer.c_str(), where.c_str(), e.what()));
  }
  // Reached when Send threw, or when it returned a value outside the three cases handled.
  return -99;
}

void CloseSocket(const std::shared_ptr<IConnectionSender>& socket, const std::string& peer, const std::string& where) {
  // An absent or already disconnected socket is left alone.
  if (!socket || !socket->IsConnected()) return;
  try {
    socket->Close();
  } catch (const std::exception& e) {
    LogSystemLine(StringFormat("(%s)%s %s", peer.c_str(), where.c_str(), e.what()));
  }
}

}  // namespace gateway
