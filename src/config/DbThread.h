#pragma once

// CDBThread: one import of an .mdb or spreadsheet file into the tree, on its
// own thread, while the window waits for the done event. The window has set
// the device list's m_bStopping flag and asked every device to go before it
// starts the thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "config/ConfigTree.h"
#include "config/TDMOD.h"
#include "platform/Event.h"

class CDBThread {
 public:
  // Created idle: the caller stores its done event, then starts it. result
  // becomes 1 on success, 0 on failure, before the done event is set.
  CDBThread(IConfigLoaderHost* host, uint8_t* result, const std::string& path, TDMOD* dataModule,
            IConfigBuilder* builder);
  // Stops the import (between two rows) and waits for the thread.
  ~CDBThread();
  CDBThread(const CDBThread&) = delete;
  CDBThread& operator=(const CDBThread&) = delete;

  void SetDoneEvent(platform::Event* done) { m_pDone = done; }
  void Start();
  // Asks the thread to end without waiting (the load ends between two rows).
  void RequestStop();
  // Asks and waits.
  void Stop();

 private:
  void Execute();

  IConfigLoaderHost* m_pHost;
  uint8_t* m_pResult;
  std::string m_strPath;
  TDMOD* m_pDM;
  IConfigBuilder* m_pBuilder;
  platform::Event* m_pDone = nullptr;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::thread m_thread;
};
