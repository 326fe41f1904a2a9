#pragma once

// CCONFIGThread: reads OPC.mdb into the tree once at start-up, on its own
// thread, creating an empty file first when there is none. Its end, whatever
// the outcome, lets the window go on with its start-up.

#include <atomic>
#include <thread>

#include "config/ConfigTree.h"
#include "config/TDMOD.h"

class CCONFIGThread {
 public:
  // Created idle; Start runs it.
  CCONFIGThread(IConfigLoaderHost* host, TDMOD* dataModule, IConfigBuilder* builder);
  // Stops the load (between two rows) and waits for the thread.
  ~CCONFIGThread();
  CCONFIGThread(const CCONFIGThread&) = delete;
  CCONFIGThread& operator=(const CCONFIGThread&) = delete;

  void Start();
  // Asks the thread to end without waiting (the load ends between two rows).
  void RequestStop();
  // Asks and waits.
  void Stop();
  bool Finished() const { return m_finished.load(); }

 private:
  void Execute();

  IConfigLoaderHost* m_pHost;
  TDMOD* m_pDM;
  IConfigBuilder* m_pBuilder;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_finished{false};
  std::thread m_thread;
};
