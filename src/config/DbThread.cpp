/*
 * Runs one import on a worker thread: Execute waits for the host's device list to empty, clears
 * the stopping state, redraws the tree and loads the file through a CDBCONTROL in import mode,
 * passing m_stop so that RequestStop can end the load early. The result byte is written before the
 * done event is set, so a waiter on the event reads a final value.
 */
#include "config/DbThread.h"

#include <chrono>
#include <exception>

#include "config/DbControl.h"
#include "base/Log.h"

CDBThread::CDBThread(IConfigLoaderHost* host, uint8_t* result, const std::string& path, TDMOD* dataModule,
                     IConfigBuilder* builder)
    : m_pHost(host), m_pResult(result), m_strPath(path), m_pDM(dataModule), m_pBuilder(builder) {}

CDBThread::~CDBThread() { Stop(); }

void CDBThread::Start() {
  if (!m_thread.joinable()) m_thread = std::thread([this] { Execute(); });
}

void CDBThread::RequestStop() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
}

void CDBThread::Stop() {
  RequestStop();
  if (m_thread.joinable()) m_thread.join();
}

void CDBThread::Execute() {
  bool ok = true;
  // The devices being deleted leave the list on their own threads.
  {
    std::unique_lock lock(m_mutex);
    // The device count is checked again every 50 ms because devices leave without notifying
    // m_wake; RequestStop wakes the wait at once through the predicate.
    while (!m_stop && m_pHost->DeviceCount() != 0)
      m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_stop.load(); });
  }
  if (m_stop) {
    ok = false;
  } else {
    m_pHost->ClearStopping();
    m_pHost->RedrawTree();
    try {
      {
        CDBCONTROL db(m_pDM, nullptr, m_pBuilder, m_strPath, CDBCONTROL::MODE_IMPORT);
        if (!db.LoadAll(&m_stop)) ok = false;
      }
      m_pHost->TreeLoaded(true);
    } catch (const std::exception& e) {
      ShowLog(e.what(), 1);
      ok = false;
    }
  }
  if (m_pResult) *m_pResult = ok ? 1 : 0;
  if (m_pDone) m_pDone->Set();
}
