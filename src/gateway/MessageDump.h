#pragma once

// The base of the gateway and command connections: the hook a monitor
// window uses to follow a connection's traffic. A connection builds "Tx:" and
// "Rx:" trace lines of its frames only while Debug_VIEW is set; ShowMsg hands
// a line to the monitor's lines while one is attached.

#include <cstdint>
#include <mutex>
#include <string>

// Where a monitor window takes a connection's trace lines (its memo). AddLine
// is called on the connection's threads and must not wait for the main
// thread.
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

  // Passes text to the attached lines, if any.
  virtual void ShowMsg(const std::string& text);
  // Attaches a monitor's lines; null detaches them. Once it returns, no
  // thread is inside the old lines' AddLine any more. Main thread.
  virtual void SetMsgLines(IMessageLines* lines);
  // The bytes as hexadecimal pairs separated by spaces.
  virtual std::string DumpMsg(const uint8_t* bytes, int count);

  IMessageLines* GetMsgLines() const;

 protected:
  // A "Tx:"/"Rx:" line of the bytes, while Debug_VIEW is set.
  void Trace(const char* direction, const uint8_t* bytes, int count);

 private:
  mutable std::mutex m_linesMutex;
  IMessageLines* m_pMsgLines = nullptr;
};
