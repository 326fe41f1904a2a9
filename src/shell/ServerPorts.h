#pragma once

// The four TCP listeners of the server and their connection maps: the
// active-tag port (CSOCKETMSG per connection), the gateway master port, the
// gateway slave port 9500 and the command port 9300 (an IPortConnection per
// connection, made by the factory the gateway installs). Everything here
// runs on the main thread, except the send-error log lines.
//
// The main window owns one; start-up opens the listeners, the listen
// commands stop and start them, and the teardown closes them with every
// connection.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "net/ConnectionMap.h"
#include "net/IPortConnection.h"
#include "tree/ObjectEraseThread.h"
#include "activetag/SocketMsg.h"
#include "net/TcpConnection.h"

class CTcpListener;

enum class PortKind : int { kActiveTag = 0, kMaster = 1, kSlave = 2, kCommand = 3 };

class CServerPorts {
 public:
  static constexpr size_t kActiveTagReadChunk = 2400;
  static constexpr size_t kPortReadChunk = 1200;
  static constexpr int kSlavePort = 9500;
  static constexpr int kCommandPort = 9300;

  // Makes the protocol object of a new gateway or command connection.
  using PortObjectFactory = std::function<std::shared_ptr<IPortConnection>(std::shared_ptr<IConnectionSender>)>;
  // Takes the listener's reference to a gateway or command object whose
  // connection has ended (an EraseItem that owns a shared_ptr), to be let go
  // later on the deferred-delete thread.
  using EraseSink = std::function<void(std::unique_ptr<EraseItem>)>;

  // devList serves the active-tag connections (may be null: every message
  // is then refused). Raises the process's open-file limit to its hard
  // limit, for the connections of all four ports and the OPC UA port.
  explicit CServerPorts(IActiveTagDispatcher* devList);
  // Closes the listeners and ends every connection.
  ~CServerPorts();
  CServerPorts(const CServerPorts&) = delete;
  CServerPorts& operator=(const CServerPorts&) = delete;

  // Ports taken when a listener opens; 0 listens on a free port.
  void SetPort(PortKind kind, int port);
  int Port(PortKind kind) const;
  // The port a listener actually listens on; 0 when it is closed.
  int ListeningPort(PortKind kind) const;
  bool IsOpen(PortKind kind) const;

  void SetPortObjectFactory(PortKind kind, PortObjectFactory factory);
  // Without a sink an ended gateway object is deleted at once.
  void SetEraseSink(EraseSink sink) { m_eraseSink = std::move(sink); }
  // Called whenever the active-tag listener's state may have changed.
  void SetListenStateHandler(std::function<void()> handler) { m_onListenState = std::move(handler); }

  // ---- Listener control ----
  void StartActiveTagListener();
  // The master port, then the slave port.
  void StartGatewayListeners();
  void StartAdminCmdListener();
  // Closes the active-tag listener and ends its connections at once.
  void StopActiveTagListener();
  // Closes the active-tag, master and slave listeners with their
  // connections (not the command port). Nothing when not listening.
  void StopListening();
  // Opens the slave, master and active-tag listeners. Nothing when listening.
  void StartListening();
  // After the listen-port dialog stored newPort: moves the active-tag
  // listener to it (above 0 and changed), or closes it (below 1).
  void ChangeActiveTagPort(int newPort, int oldPort);
  // Teardown: closes all four listeners and deletes every connection object
  // at once.
  void CloseAll();

  bool IsListening() const { return m_bListening; }
  // "Stop Listen" while listening, else "Start Listen".
  std::string ListenMenuText() const;
  // "Start Listen Port:" or "Stop Listen Port:" with the active-tag port.
  std::string PortPanelText() const;

  // ---- Socket events (public for the stale-handle case) ----
  void ClientAccept(PortKind kind, int descriptor);
  void ClientRead(PortKind kind, const std::shared_ptr<CTcpConnection>& connection);
  void ClientDisconnect(PortKind kind, const std::shared_ptr<CTcpConnection>& connection);
  void ClientError(PortKind kind, const std::shared_ptr<CTcpConnection>& connection, int code);

  // ---- Maps (handle -> object) ----
  CConnectionMap<CSOCKETMSG> m_mapTagSockets;
  CConnectionMap<IPortConnection> m_mapMasterSockets;
  CConnectionMap<IPortConnection> m_mapSlaveSockets;
  CConnectionMap<IPortConnection> m_mapAdminSockets;

 private:
  struct PortState;

  PortState& PortOf(PortKind kind) const;
  CConnectionMap<IPortConnection>& GatewayMap(PortKind kind);
  bool Holds(PortKind kind, int handle, const CTcpConnection* connection);
  // Ends the object of the entry (if any) and the connection, as the
  // disconnect handler of the port does.
  void EndEntry(PortKind kind, int handle, const CTcpConnection* connection);
  // Deletes every object of the port's map at once and releases the connections.
  void DropAll(PortKind kind);
  void EndGatewayObject(PortKind kind, std::shared_ptr<IPortConnection> object);
  bool OpenListener(PortKind kind, std::string& error);
  void NotifyListenState();
  void LogSendError(PortKind kind, int handle, const std::string& peer, int localPort, int code);

  IActiveTagDispatcher* m_pDevList;
  std::unique_ptr<PortState> m_ports[4];
  // Gateway objects ended during shutdown, deleted in turn (main thread).
  std::deque<std::shared_ptr<IPortConnection>> m_endingAtOnce;
  bool m_bEndingAtOnce = false;
  bool m_bListening = false;
  EraseSink m_eraseSink;
  std::function<void()> m_onListenState;
};
