#include "gateway/MessageDump.h"

#include "base/Globals.h"

void CMessageDump::ShowMsg(const std::string& /*text*/) {}

void CMessageDump::SetMsgLines(IMessageLines* lines) { m_pMsgLines = lines; }

std::string CMessageDump::DumpMsg(const uint8_t* /*bytes*/, int /*count*/) { return std::string(); }

void CMessageDump::Trace(const char* direction, const uint8_t* bytes, int count) {
  if (gDebugView.load() == 0) return;
  ShowMsg(direction + DumpMsg(bytes, count));
}
