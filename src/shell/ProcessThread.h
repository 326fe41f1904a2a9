#pragma once

// CProcessThread: a one-shot job of a property dialog on a thread of its
// own (reading a channel's alias texts), while the dialog waits and the
// main thread keeps handling events. (The renames of a device or a group
// are commands: src/commands/TreeCommands.h.)

#include <memory>
#include <string>
#include <thread>

#include "platform/Event.h"

class CTAG;

class CProcessThread {
 public:
  enum Mode : int {
    MODE_READ_ALIAS = 2,  // the alias text of m_pTag's channel into m_strText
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
  std::string m_strText;

 private:
  void Execute();
  void ReadAliasNames();

  const int m_nMode;
  platform::Event m_hDone;
  std::thread m_thread;
};
