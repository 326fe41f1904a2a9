#pragma once

// The base of the gateway and command connections: the hook a monitor
// window uses to follow a connection's traffic. A connection builds "Tx:" and
// "Rx:" trace lines only while Debug_VIEW is set and passes them to ShowMsg;
// ShowMsg and DumpMsg are the extension points of the hook (they show and
// dump nothing yet).

#include <atomic>
#include <cstdint>
#include <string>

// Where a monitor window takes a connection's trace lines (its memo).
class IMessageLines {
 public:
  virtual ~IMessageLines() = default;
  virtual void AddLine(const std::string& text) = 0;
};

class CMessageDump {
 public:
  CMessageDump() = default;
  virtual ~CMessageDump() = default;
  CMessageDump(const CMessageDump&) = delete;
  CMessageDump& operator=(const CMessageDump&) = delete;

  virtual void ShowMsg(const std::string& text);
  // Attaches a monitor's lines; null detaches them. Main thread.
  virtual void SetMsgLines(IMessageLines* lines);
  virtual std::string DumpMsg(const uint8_t* bytes, int count);

  IMessageLines* GetMsgLines() const { return m_pMsgLines.load(); }

 protected:
  // A "Tx:"/"Rx:" line of the bytes, while Debug_VIEW is set.
  void Trace(const char* direction, const uint8_t* bytes, int count);

 private:
  std::atomic<IMessageLines*> m_pMsgLines{nullptr};
};
