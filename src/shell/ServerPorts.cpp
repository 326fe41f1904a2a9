/*
 * Runs the server's four TCP listeners and keeps, per port, a map from each accepted connection's
 * handle to that connection and its protocol object. A listener's accept callback reaches
 * ClientAccept, which wraps the descriptor, drops any stale entry under the same handle, inserts
 * the new entry and starts the connection. The PortState then routes readable and send-error
 * events back into ClientRead and LogSendError. ClientRead hands the bytes to the tag object or
 * the gateway object and closes the connection when the object refuses them; a zero read goes to
 * ClientDisconnect and a failing read to ClientError, both of which end the entry through EndEntry
 * and release the connection. Ended gateway and command objects go to the erase sink for deferred
 * deletion, or are deleted in turn on the spot during shutdown or without a sink.
 */
#include "shell/ServerPorts.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "net/TcpListener.h"
#include "platform/OpenFiles.h"

namespace {

// One log text; withPort: the text names the connection's local port after
// the handle.
struct LogText {
  // A printf-style text taking the peer address and the handle, then the local port when withPort
  // is set, then, for the error and exception texts, one more argument.
  const char* format;
  bool withPort;
};

// The texts one port logs: connect, accept and disconnect are plain events, error takes the read's
// errno value, and each ex* text takes a message string.
struct PortTexts {
  LogText connect, accept, disconnect, error;
  LogText exConnect, exAccept, exRead, exWrite, exDisconnect, exError;
};

// In PortKind order: active-tag, gateway master, gateway slave, command.
const PortTexts kPortTexts[4] = {
    {
        {"(%s)[Handle:%d] Port 9900 device connect.", false},
        {"(%s)[Handle:%d] Port 9900 device accept.", false},
        {"(%s)[Handle:%d] Port 9900 Device disconnect.", false},
        {"(%s)[Handle:%d] Port 9900 Device Socket Error,Error Code is %d", false},
        {"(%s)[Handle:%d] Port 9900 Device connect, Exception=%s", false},
        {"(%s)[Handle:%d] Port 9900 Device accept, Exception=%s", false},
        {"(%s)[Handle:%d] Port 9900 Device read,Exception=%s", false},
        {"(%s)[Handle:%d] Port 9900 Socket WriteBuf Error,Exception=%s", false},
        {"(%s)[Handle:%d] Port 9900 Device disconnect,Exception=%s", false},
        {"(%s)[Handle:%d] Port 9900 Device Socket Error,Exception=%s", false},
    },
    {
        {"(%s)[Handle:%d] Port %d Modbus Masters connect", true},
        {"(%s)[Handle:%d] Port %d Modbus Masters accept", true},
        {"(%s)[Handle:%d] Port %d Modbus Masters disconnect", true},
        {"(%s)[Handle:%d] Modbus Master Socket Error,Error Code is %d", false},
        {"(%s)[Handle:%d] Port %d Modbus Masters connect, Exception=%s", true},
        {"(%s)[Handle:%d] Port %d Modbus Masters accept,Exception=%s", true},
        {"(%s)[Handle:%d] Modbus Masters read,Exception=%s", false},
        {"(%s)[Handle:%d] Port %d Socket WriteBuf Error,Exception=%s", true},
        {"(%s)[Handle:%d] Port %d Modbus Masters disconnect,Exception=%s", true},
        {"(%s)[Handle:%d] Modbus Masters Socket Error,Exception:%s", false},
    },
    {
        {"(%s)[Handle:%d] Port 9500 Modbus Slave connect", false},
        {"(%s)[Handle:%d] Port 9500 Modbus Slave accept", false},
        {"(%s)[Handle:%d] Port 9500 Modbus Slave disconnect", false},
        {"(%s)[Handle:%d] Port 9500 Modbus Slave Socket Error,Error Code is %d", false},
        {"(%s)[Handle:%d] Port 9500 Modbus Slave connect, Exception=%s", false},
        {"(%s)[Handle:%d] Port 9500 Modbus Slave accept,Exception=%s", false},
        {"(%s)[Handle:%d] Port 9500 Modbus Slave read,Exception=%s", false},
        {"(%s)[Handle:%d] Port 9500 Socket WriteBuf Error,Exception:%s", false},
        {"(%s)[Handle:%d] Port 9500 Modbus Slave disconnect,Exception=%s", false},
        {"(%s)[Handle:%d] Port 9500 Modbus Slave Socket Error,Exception=%s", false},
    },
    {
        {"(%s)[Handle:%d] Port 9300 Socket Command connect", false},
        {"(%s)[Handle:%d] Port 9300 Socket Command accept", false},
        {"(%s)[Handle:%d] Port 9300 Socket Command disconnect", false},
        {"(%s)[Handle:%d] Port 9300 Socket Command Error,Error Code is %d", false},
        {"(%s)[Handle:%d] Port 9300 Socket Command connect, Exception=%s", false},
        {"(%s)[Handle:%d] Port 9300 Socket Command accept,Exception:%s", false},
        {"(%s)[Handle:%d] Port 9300 Socket Command read,Exception:%s", false},
        {"(%s)[Handle:%d] Port 9300 Socket WriteBuf Error,Exception:%s", false},
        {"(%s)[Handle:%d] Port 9300 Socket Command disconnect,Exception=%s", false},
        {"(%s)[Handle:%d] Port 9300 Socket Command Error,Exception:%s", false},
    },
};

constexpr const char* kReadDataText = "(%s)[Handle:%d] Port 9900 Device read data";

// The deferred-delete message of each gateway port's objects.
int EraseMessageOf(PortKind kind) {
  // Reached only from EndGatewayObject, which only master, slave and command objects reach, so the
  // default case serves the command port.
  switch (kind) {
    case PortKind::kMaster:
      return WM_ERASE_MASTER_CONNECTION;
    case PortKind::kSlave:
      return WM_ERASE_SLAVE_CONNECTION;
    default:
      return WM_ERASE_COMMAND_CONNECTION;
  }
}

// The argument list is picked by withPort because a printf-style format must get exactly the
// arguments it names: the master "connect" text takes peer, handle and local port, the slave one
// only peer and handle.
std::string Line(const LogText& text, const std::string& peer, int handle, int localPort) {
  return text.withPort ? StringFormat(text.format, peer.c_str(), handle, localPort)
                       : StringFormat(text.format, peer.c_str(), handle);
}

// Exception variant: the message string goes last, after the local port only when the text names
// one.
std::string LineWith(const LogText& text, const std::string& peer, int handle, int localPort, const char* what) {
  return text.withPort ? StringFormat(text.format, peer.c_str(), handle, localPort, what)
                       : StringFormat(text.format, peer.c_str(), handle, what);
}

// Error-code variant, used by ClientError with the errno value of the failed read.
std::string LineWith(const LogText& text, const std::string& peer, int handle, int localPort, int code) {
  return text.withPort ? StringFormat(text.format, peer.c_str(), handle, localPort, code)
                       : StringFormat(text.format, peer.c_str(), handle, code);
}

}  // namespace

// One listener with the events of its connections.
struct CServerPorts::PortState : ITcpConnectionEvents {
  // texts refers into the static table by the kind's value, so PortKind must stay 0 to 3 in the
  // table's order.
  PortState(CServerPorts* owner, PortKind kind, int port)
      : owner(owner), kind(kind), texts(kPortTexts[static_cast<int>(kind)]) {
    // The callback captures this PortState, whose kind tells ClientAccept which map, factory and
    // texts to use.
    listener = std::make_unique<CTcpListener>([this](int fd) { this->owner->ClientAccept(this->kind, fd); });
    // The port is only stored here; the listener opens later through the Start methods.
    listener->SetPort(port);
  }

  void OnConnectionReadable(const std::shared_ptr<CTcpConnection>& connection) override {
    owner->ClientRead(kind, connection);
  }
  // As the header says, send errors are logged off the main thread, so this only formats the
  // port's exWrite text and touches no map.
  void OnConnectionSendError(const CTcpConnection& connection, const std::string& peer, int localPort,
                             int code) override {
    owner->LogSendError(kind, connection.Handle(), peer, localPort, code);
  }

  CServerPorts* owner;
  PortKind kind;
  const PortTexts& texts;
  std::unique_ptr<CTcpListener> listener;
  // Set through SetPortObjectFactory; the active-tag port never uses it, and a gateway port
  // without one gets a null object and its connections are closed at once.
  PortObjectFactory factory;
};

CServerPorts::CServerPorts(IActiveTagDispatcher* devList) : m_pDevList(devList) {
  // Idle connections must not use up the descriptors a device needs.
  std::string error;
  // On failure the limit the process keeps is logged with the reason.
  const long limit = platform::RaiseOpenFileLimit(error);
  if (!error.empty()) ShowLog(StringFormat("Open file limit stays at %ld: %s", limit, error.c_str()), 1);
  // Index order matches PortKind, which PortOf relies on; the active-tag and master ports come
  // from the globals as they are now, later changes go through SetPort or ChangeActiveTagPort.
  m_ports[0] = std::make_unique<PortState>(this, PortKind::kActiveTag, gActiveTagPort.load());
  m_ports[1] = std::make_unique<PortState>(this, PortKind::kMaster, gMasterPort.load());
  m_ports[2] = std::make_unique<PortState>(this, PortKind::kSlave, kSlavePort);
  m_ports[3] = std::make_unique<PortState>(this, PortKind::kCommand, kCommandPort);
}

CServerPorts::~CServerPorts() {
  // Cleared first so the notification CloseAll makes when listening calls nothing.
  m_onListenState = nullptr;
  // Nothing is handed over any more: the deferred-delete path may be gone.
  m_eraseSink = nullptr;
  // CloseAll deletes every remaining object directly through DropAll.
  CloseAll();
}

// No bounds check: kind must be one of the four enumerators.
CServerPorts::PortState& CServerPorts::PortOf(PortKind kind) const { return *m_ports[static_cast<int>(kind)]; }

// The active-tag map holds CSOCKETMSG, so callers branch on kActiveTag before calling; any other
// kind falls to the command map.
CConnectionMap<IPortConnection>& CServerPorts::GatewayMap(PortKind kind) {
  switch (kind) {
    case PortKind::kMaster:
      return m_mapMasterSockets;
    case PortKind::kSlave:
      return m_mapSlaveSockets;
    default:
      return m_mapAdminSockets;
  }
}

void CServerPorts::SetPort(PortKind kind, int port) { PortOf(kind).listener->SetPort(port); }
int CServerPorts::Port(PortKind kind) const { return PortOf(kind).listener->Port(); }
int CServerPorts::ListeningPort(PortKind kind) const { return PortOf(kind).listener->ListeningPort(); }
bool CServerPorts::IsOpen(PortKind kind) const { return PortOf(kind).listener->IsOpen(); }

void CServerPorts::SetPortObjectFactory(PortKind kind, PortObjectFactory factory) {
  PortOf(kind).factory = std::move(factory);
}

// Checks the entry under handle against this very connection, since a later connection can reuse a
// descriptor number as its handle.
bool CServerPorts::Holds(PortKind kind, int handle, const CTcpConnection* connection) {
  if (kind == PortKind::kActiveTag) return m_mapTagSockets.Holds(handle, connection);
  return GatewayMap(kind).Holds(handle, connection);
}

// ---- Socket events ----

void CServerPorts::ClientAccept(PortKind kind, int descriptor) {
  // The new connection reports its events to this port's PortState.
  PortState& port = PortOf(kind);
  std::shared_ptr<CTcpConnection> connection = CTcpConnection::Adopt(descriptor, &port);
  const int handle = connection->Handle();
  const std::string peer = connection->RemoteAddress();
  const int localPort = connection->LocalPort();
  // The connect line is written before anything can fail, so even a refused connection leaves a
  // trace.
  ShowLog(Line(port.texts.connect, peer, handle, localPort), 0);

  // An entry under this handle belongs to a connection whose end was never
  // handled: its object goes now. Its descriptor number is the new
  // connection's, so it is not closed again.
  if (kind == PortKind::kActiveTag ? m_mapTagSockets.Contains(handle) : GatewayMap(kind).Contains(handle)) {
    // The stale object loses its socket before it is reset, and the old connection is abandoned
    // rather than closed, since its descriptor number now belongs to the new connection.
    if (kind == PortKind::kActiveTag) {
      if (auto stale = m_mapTagSockets.Take(handle)) {
        if (stale->object) stale->object->ClearSocket();
        stale->object.reset();
        if (auto* old = static_cast<CTcpConnection*>(stale->socket.get())) old->Abandon();
      }
    } else if (auto stale = GatewayMap(kind).Take(handle)) {
      if (stale->object) {
        stale->object->DetachMessageSink();
        stale->object->ClearSocket();
      }
      stale->object.reset();
      if (auto* old = static_cast<CTcpConnection*>(stale->socket.get())) old->Abandon();
    }
  }

  try {
    if (kind == PortKind::kActiveTag) {
      // Every active-tag connection gets a CSOCKETMSG tied to the dispatcher, which may be null.
      m_mapTagSockets.Insert(handle, connection, std::make_shared<CSOCKETMSG>(m_pDevList, connection));
    } else {
      std::shared_ptr<IPortConnection> object;
      // Without a factory the entry holds a null object; the check after the try then closes the
      // connection.
      if (port.factory) object = port.factory(connection);
      GatewayMap(kind).Insert(handle, connection, std::move(object));
    }
    // Started only once the entry is in its map.
    connection->Start();
    ShowLog(Line(port.texts.accept, peer, handle, localPort), 0);
  } catch (const std::exception& e) {
    ShowLog(LineWith(port.texts.exAccept, peer, handle, localPort, e.what()), 1);
    // EndEntry takes out whatever entry was inserted (and does nothing if Insert never ran), then
    // the connection is released.
    EndEntry(kind, handle, connection.get());
    connection->Release();
    return;
  }
  // A port whose protocol is not served closes what it accepts.
  if (kind != PortKind::kActiveTag && GatewayMap(kind).Find(handle) == nullptr) connection->Close();
}

void CServerPorts::ClientRead(PortKind kind, const std::shared_ptr<CTcpConnection>& connection) {
  PortState& port = PortOf(kind);
  const int handle = connection->Handle();
  // An event for a connection not in its map, such as one replaced in ClientAccept under the same
  // handle, is released and not read.
  if (!Holds(kind, handle, connection.get())) {
    // In no map: nothing would ever end it.
    connection->Release();
    return;
  }
  // Sized for the larger chunk, 2400 bytes; gateway reads take at most 1200 of it.
  uint8_t buffer[kActiveTagReadChunk];
  const size_t chunk = kind == PortKind::kActiveTag ? kActiveTagReadChunk : kPortReadChunk;
  // Filled by Receive and handed to the tag object with the bytes.
  LearnedAt arrivedAt;
  const long count = connection->Receive(buffer, chunk, arrivedAt);
  // A zero-byte read is the peer's orderly close.
  if (count == 0) {
    ClientDisconnect(kind, connection);
    return;
  }
  if (count < 0) {
    // errno is saved before any other call can change it; EAGAIN or EWOULDBLOCK only mean no data
    // yet, so the connection stays.
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) return;
    ClientError(kind, connection, code);
    return;
  }
  try {
    bool keep = false;
    if (kind == PortKind::kActiveTag) {
      CSOCKETMSG* object = m_mapTagSockets.Find(handle);
      // SetParam returning 0 means the tag object refused the data and the connection is closed;
      // the read-data line is logged only for accepted data.
      keep = object != nullptr && object->SetParam(buffer, static_cast<int>(count), arrivedAt) != 0;
      if (keep) ShowLog(StringFormat(kReadDataText, connection->RemoteAddress().c_str(), handle), 0);
    } else {
      IPortConnection* object = GatewayMap(kind).Find(handle);
      // A gateway object returns false to have its connection closed.
      keep = object != nullptr && object->SocketReceiveData(buffer, static_cast<int>(count));
    }
    if (!keep) connection->Close();
  } catch (const std::exception& e) {
    ShowLog(LineWith(port.texts.exRead, connection->RemoteAddress(), handle, connection->LocalPort(), e.what()), 1);
    // An exception from the object also closes the connection, after the port's read text is
    // logged.
    connection->Close();
  }
}

void CServerPorts::ClientDisconnect(PortKind kind, const std::shared_ptr<CTcpConnection>& connection) {
  PortState& port = PortOf(kind);
  const int handle = connection->Handle();
  // Read before ending, so the disconnect line can still name them.
  const std::string peer = connection->RemoteAddress();
  const int localPort = connection->LocalPort();
  try {
    EndEntry(kind, handle, connection.get());
  } catch (const std::exception& e) {
    ShowLog(LineWith(port.texts.exDisconnect, peer, handle, localPort, e.what()), 1);
  }
  // Released whether or not EndEntry threw; the disconnect line comes last.
  connection->Release();
  ShowLog(Line(port.texts.disconnect, peer, handle, localPort), 0);
}

void CServerPorts::ClientError(PortKind kind, const std::shared_ptr<CTcpConnection>& connection, int code) {
  PortState& port = PortOf(kind);
  const int handle = connection->Handle();
  const std::string peer = connection->RemoteAddress();
  const int localPort = connection->LocalPort();
  try {
    EndEntry(kind, handle, connection.get());
    // Logged only when EndEntry succeeded; otherwise the exception text replaces it.
    ShowLog(LineWith(port.texts.error, peer, handle, localPort, code), 0);
  } catch (const std::exception& e) {
    ShowLog(LineWith(port.texts.exError, peer, handle, localPort, e.what()), 1);
  }
  connection->Release();
}

void CServerPorts::EndEntry(PortKind kind, int handle, const CTcpConnection* connection) {
  // Returns when the map holds another connection under this handle, so a stale event never ends
  // its successor's entry.
  if (!Holds(kind, handle, connection)) return;
  if (kind == PortKind::kActiveTag) {
    auto entry = m_mapTagSockets.Take(handle);
    // Tag objects are deleted at once; only gateway and command objects are deferred.
    if (entry && entry->object) {
      entry->object->ClearSocket();
      entry->object.reset();
    }
    return;
  }
  auto entry = GatewayMap(kind).Take(handle);
  if (!entry || !entry->object) return;
  // ClearSocket and DetachMessageSink both run before the object is handed on for deletion.
  entry->object->ClearSocket();
  entry->object->DetachMessageSink();
  EndGatewayObject(kind, std::move(entry->object));
}

void CServerPorts::EndGatewayObject(PortKind kind, std::shared_ptr<IPortConnection> object) {
  // Its own handler may be on the stack of a gateway thread's call: it is
  // let go later on the deferred-delete thread, except during shutdown.
  if (gShuttingDown.load() != 0 || !m_eraseSink) {
    // Deleting one waits for its threads with the main thread's events
    // running, and those events may end more connections: they are deleted
    // one after the other here, never one inside the other (a thousand
    // connections ending together would overrun the stack).
    m_endingAtOnce.push_back(std::move(object));
    // A deletion already running further up the stack will take this object from the queue;
    // returning keeps deletions flat.
    if (m_bEndingAtOnce) return;
    m_bEndingAtOnce = true;
    // Each object leaves the deque before its reset, so objects queued during that deletion are
    // appended and handled by this same loop: ending A that ends B and C deletes A, then B, then
    // C.
    while (!m_endingAtOnce.empty()) {
      std::shared_ptr<IPortConnection> next = std::move(m_endingAtOnce.front());
      m_endingAtOnce.pop_front();
      next.reset();
    }
    m_bEndingAtOnce = false;
    return;
  }
  using Reference = std::shared_ptr<IPortConnection>;
  // The sink takes an EraseItem holding a heap copy of the shared_ptr and the port's message; the
  // object goes when that copy is let go on the deferred-delete thread, unless other references
  // remain.
  m_eraseSink(MakeEraseItem<Reference>(EraseMessageOf(kind), new Reference(std::move(object))));
}

// Unlike EndEntry, deletes every object of the port at once and releases every connection, without
// deferral.
void CServerPorts::DropAll(PortKind kind) {
  if (kind == PortKind::kActiveTag) {
    for (auto& entry : m_mapTagSockets.TakeAll()) {
      if (entry.object) entry.object->ClearSocket();
      entry.object.reset();
      // Every entry's socket was inserted by ClientAccept as a CTcpConnection.
      static_cast<CTcpConnection*>(entry.socket.get())->Release();
    }
    return;
  }
  for (auto& entry : GatewayMap(kind).TakeAll()) {
    if (entry.object) {
      entry.object->DetachMessageSink();
      entry.object->ClearSocket();
    }
    entry.object.reset();
    static_cast<CTcpConnection*>(entry.socket.get())->Release();
  }
}

void CServerPorts::LogSendError(PortKind kind, int handle, const std::string& peer, int localPort, int code) {
  // strerror turns the code into the string the exWrite format takes.
  ShowLog(LineWith(PortOf(kind).texts.exWrite, peer, handle, localPort, std::strerror(code)), 1);
}

// ---- Listener control ----

bool CServerPorts::OpenListener(PortKind kind, std::string& error) { return PortOf(kind).listener->Open(error); }

void CServerPorts::NotifyListenState() {
  if (m_onListenState) m_onListenState();
}

void CServerPorts::StartActiveTagListener() {
  std::string error;
  if (OpenListener(PortKind::kActiveTag, error)) {
    // m_bListening follows only the active-tag listener; the other listeners never change it.
    m_bListening = true;
  } else {
    ShowLog(StringFormat("TCP Data Port %d : %s ", Port(PortKind::kActiveTag), error.c_str()), 1);
    m_bListening = false;
  }
  NotifyListenState();
}

void CServerPorts::StartGatewayListeners() {
  std::string error;
  if (!OpenListener(PortKind::kMaster, error)) ShowLog("TCP Port 502 :" + error, 1);
  if (!OpenListener(PortKind::kSlave, error)) ShowLog("TCP Port 9500 :" + error, 1);
}

void CServerPorts::StartAdminCmdListener() {
  std::string error;
  // Opened only here and left open by StopListening and StartListening; only CloseAll closes it.
  if (!OpenListener(PortKind::kCommand, error)) ShowLog("TCP Port 9300 :" + error, 1);
}

void CServerPorts::StopActiveTagListener() {
  try {
    // If closing or dropping throws, the catch still sets m_bListening false and notifies.
    PortOf(PortKind::kActiveTag).listener->CloseListener();
    DropAll(PortKind::kActiveTag);
  } catch (const std::exception& e) {
    ShowLog(std::string("Stop TCP port 9900 listen :") + e.what(), 1);
  }
  m_bListening = false;
  NotifyListenState();
}

void CServerPorts::StopListening() {
  // Guarded by the active-tag state only: with it closed the master and slave listeners are left
  // as they are.
  if (!m_bListening) return;
  StopActiveTagListener();
  const struct {
    PortKind kind;
    const char* failure;
  } gateways[] = {
      {PortKind::kMaster, "Stop TCP port 502 listen :"},
      {PortKind::kSlave, "Stop TCP port 9500 listen :"},
  };
  for (const auto& gateway : gateways) {
    try {
      // Each gateway has its own try, so a failure on one does not keep the other open.
      PortOf(gateway.kind).listener->CloseListener();
      DropAll(gateway.kind);
    } catch (const std::exception& e) {
      ShowLog(std::string(gateway.failure) + e.what(), 1);
    }
  }
}

void CServerPorts::StartListening() {
  if (m_bListening) return;
  std::string error;
  // Reverse of StopListening's order: slave, master, then the active-tag port, whose result alone
  // sets m_bListening.
  if (!OpenListener(PortKind::kSlave, error)) ShowLog("Start TCP port 9500 listen :" + error, 1);
  if (!OpenListener(PortKind::kMaster, error)) ShowLog("Start TCP port 502 listen :" + error, 1);
  if (OpenListener(PortKind::kActiveTag, error)) {
    m_bListening = true;
  } else {
    m_bListening = false;
    ShowLog("Start TCP port 9900 listen :" + error, 1);
  }
  NotifyListenState();
}

void CServerPorts::ChangeActiveTagPort(int newPort, int oldPort) {
  // With old port 9900: 9901 closes, rebinds, drops the old connections and reopens; 9900 changes
  // nothing but still notifies; 0 closes the listener and stores 0.
  if (newPort > 0 && newPort != oldPort) {
    CTcpListener& listener = *PortOf(PortKind::kActiveTag).listener;
    listener.CloseListener();
    listener.SetPort(newPort);
    DropAll(PortKind::kActiveTag);
    std::string error;
    if (listener.Open(error)) {
      m_bListening = true;
    } else {
      // A failed open leaves the listener closed and m_bListening false, with newPort kept.
      listener.CloseListener();
      m_bListening = false;
      ShowLog(error, 1);
    }
  } else if (newPort < 1) {
    PortOf(PortKind::kActiveTag).listener->CloseListener();
    PortOf(PortKind::kActiveTag).listener->SetPort(newPort);
    m_bListening = false;
  }
  NotifyListenState();
}

void CServerPorts::CloseAll() {
  // All listeners close before any map is emptied; DropAll then deletes every object at once,
  // bypassing the erase sink.
  for (auto& port : m_ports) port->listener->CloseListener();
  for (PortKind kind : {PortKind::kActiveTag, PortKind::kMaster, PortKind::kSlave, PortKind::kCommand}) DropAll(kind);
  // Notifies only when the state actually changes.
  if (m_bListening) {
    m_bListening = false;
    NotifyListenState();
  }
}

std::string CServerPorts::ListenMenuText() const { return m_bListening ? "Stop Listen" : "Start Listen"; }

std::string CServerPorts::PortPanelText() const {
  // "Start" while listening, "Stop" otherwise, with the configured active-tag port rather than the
  // bound one.
  return StringFormat("%s Listen Port:%d", m_bListening ? "Start" : "Stop", Port(PortKind::kActiveTag));
}
