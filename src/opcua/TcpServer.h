#pragma once

// The opc.tcp listener and the network thread: one epoll loop that accepts
// clients, reads their bytes into their secure channels and flushes their
// output. Requests are handed to the server on this thread; whatever may
// block (the program's callbacks) is passed on to other threads.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "opcua/Connection.h"

namespace opcua {

class TcpServer {
 public:
  TcpServer(const TransportLimits& limits, Connection::RequestHandler handler);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds (all interfaces when bindAddress is empty; port 0 takes a free
  // port); Start then begins to serve on the network thread.
  bool Listen(const std::string& bindAddress, uint16_t port, std::string& error);
  void Start();
  // Ends the network thread and closes every connection.
  void Stop();
  uint16_t Port() const { return m_port; }
  // Any thread: closes every client connection.
  void CloseAll();

 private:
  void Run();
  void Accept();
  void Drop(int fd, const char* why);
  void Wake();

  TransportLimits m_limits;
  Connection::RequestHandler m_handler;
  int m_listenFd = -1;
  int m_epollFd = -1;
  int m_wakeFd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_closeAll{false};
  std::thread m_thread;
  std::unordered_map<int, std::shared_ptr<Connection>> m_connections;  // network thread only
};

}  // namespace opcua
