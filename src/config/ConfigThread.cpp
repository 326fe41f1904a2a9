#include "config/ConfigThread.h"

#include <exception>

#include "config/DbControl.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "platform/HomeFolder.h"

CCONFIGThread::CCONFIGThread(IConfigLoaderHost* host, TDMOD* dataModule, IConfigBuilder* builder)
    : m_pHost(host), m_pDM(dataModule), m_pBuilder(builder) {}

CCONFIGThread::~CCONFIGThread() { Stop(); }

void CCONFIGThread::Start() {
  if (!m_thread.joinable()) m_thread = std::thread([this] { Execute(); });
}

void CCONFIGThread::RequestStop() { m_stop = true; }

void CCONFIGThread::Stop() {
  RequestStop();
  if (m_thread.joinable()) m_thread.join();
}

void CCONFIGThread::Execute() {
  try {
    std::string path = HomeFile("OPC.mdb");
    m_pDM->ADOConn1.SetDatabasePath(path);
    if (!platform::FileExists(path)) {
      // No configuration yet: an empty file with its tables.
      CDBCONTROL create(m_pDM, nullptr, nullptr, path, CDBCONTROL::MODE_CREATE);
      create.SaveAll();
      m_pDM->ADOConn1.SetDatabasePath(path);
    }
    std::string error;
    if (!m_pDM->ADOConn1.Open(false, error)) {
      ShowLog(error, 1);
      m_pBuilder->SetConfigLoaded(false);
    } else {
      {
        CDBCONTROL db(m_pDM, nullptr, m_pBuilder, path, CDBCONTROL::MODE_LOAD);
        db.LoadAll(&m_stop);
      }
      m_pHost->TreeLoaded(false);
    }
  } catch (const std::exception& e) {
    ShowLog(e.what(), 1);
    m_pBuilder->SetConfigLoaded(false);
  }
  m_pDM->ADOConn1.Close();
  m_pHost->StartupLoadEnded();
  m_finished = true;
}
