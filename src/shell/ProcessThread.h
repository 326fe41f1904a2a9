#pragma once

// CProcessThread: a one-shot job of a property dialog on a thread of its
// own (reading a channel's alias texts, copying a device or a group under
// a new name), while the dialog waits and the main thread keeps handling
// events. Database writes of a device copy run on the main thread through
// the synchronous call.

#include <memory>
#include <string>
#include <thread>

#include "platform/Event.h"

class CTAG;
class CNODE;
class CDEVICE;
class CGROUP;

class CProcessThread {
 public:
  enum Mode : int {
    MODE_READ_ALIAS = 2,     // the alias text of m_pTag's channel into m_strText
    MODE_RENAME_DEVICE = 3,  // m_pNode (a device) copied as m_strText into m_pResultNode
    MODE_RENAME_GROUP = 4,   // m_pNode (a group) copied as m_strText into m_pResultNode
  };

  // Created idle: the caller fills the fields of its mode, then runs it.
  explicit CProcessThread(int mode) : m_nMode(mode) {}
  ~CProcessThread();
  CProcessThread(const CProcessThread&) = delete;
  CProcessThread& operator=(const CProcessThread&) = delete;

  // Starts the job and waits for it, in short steps that handle the main
  // thread's events. The results are in the fields afterwards.
  void RunAndWait();

  // Fields of the modes.
  std::shared_ptr<CTAG> m_pTag;
  std::shared_ptr<CNODE> m_pNode;
  std::string m_strText;
  std::shared_ptr<CNODE> m_pResultNode;

 private:
  void Execute();
  void ReadAliasNames();
  void RenameDevice();
  void RenameGroup();

  const int m_nMode;
  platform::Event m_hDone;
  std::thread m_thread;
};

// Waits, in 10 ms steps that handle the main thread's events, until the
// device's processing mutex is held (its worker is between two messages),
// then takes the device out of service (inactive: its worker drops what
// comes next) and gives the mutex back at once, so that the device is never
// destroyed with its mutex held. Main thread; never blocks on the mutex.
void QuiesceDevice(CDEVICE& device);
