/*
 * Forwards trace lines to an attached monitor under one mutex and formats bytes as spaced hex.
 */
#include "gateway/MessageDump.h"

#include "base/Globals.h"

void CMessageDump::ShowMsg(const std::string& text) {
  // Holding the lock across AddLine is what lets SetMsgLines guarantee that no thread is still
  // inside the old lines when it returns.
  std::lock_guard lock(m_linesMutex);
  if (m_pMsgLines != nullptr) m_pMsgLines->AddLine(text);
}

void CMessageDump::SetMsgLines(IMessageLines* lines) {
  std::lock_guard lock(m_linesMutex);
  m_pMsgLines = lines;
}

IMessageLines* CMessageDump::GetMsgLines() const {
  std::lock_guard lock(m_linesMutex);
  return m_pMsgLines;
}

std::string CMessageDump::DumpMsg(const uint8_t* bytes, int count) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  if (bytes == nullptr || count <= 0) return text;
  text.reserve(static_cast<size_t>(count) * 3);
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    // Byte 0x3C gives '3' then 'C', so {0x3C, 0x05} becomes "3C 05".
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

void CMessageDump::Trace(const char* direction, const uint8_t* bytes, int count) {
  if (gDebugView.load() == 0) return;
  ShowMsg(direction + DumpMsg(bytes, count));
}
