/*
 * Decodes the common header of an active-tag message into a TAG_OPC_WORK for any of the four
 * framing versions. ParseWorkHeader checks the length before writing anything, so a refused
 * message leaves the record as it was. Versions 0 and 1 share ParsePlainHeader, version 1 after
 * skipping its 7-byte prefix, while versions 2 and 4 read the DAC layout directly. Each success
 * ends with the debug dump.
 */
#include "activetag/TagOpcWork.h"

#include <cstring>

#include "base/Globals.h"
#include "base/SharedDefs.h"
#include "base/WireBytes.h"

namespace {

// Header of the plain body (the 0xFF framing's body after its 7-byte prefix).
void ParsePlainHeader(TAG_OPC_WORK& work, const uint8_t* p, size_t length) {
  // p[0] is the type code and is not stored; MsgType is the next byte. The caller has checked for
  // 23 bytes, so every read stays inside the header.
  work.MsgType = p[1];
  work.SubType = ReadU16LE(p + 2);
  std::memcpy(&work.dwSrcIP, p + 4, 4);
  std::memcpy(work.szSrcMAC, p + 8, 6);
  work.Date_Time.Year = ReadU16LE(p + 14);
  work.Date_Time.Month = p[16];
  work.Date_Time.Day = p[17];
  work.Date_Time.Hour = p[18];
  work.Date_Time.Minute = p[19];
  work.Date_Time.Second = p[20];
  work.Date_Time.Milliseconds = ReadU16LE(p + 21);
  // Example: a 40-byte plain body gives a 17-byte payload at offset 23; a 47-byte version-1
  // message yields the same payload.
  work.pPayload = p + kWorkPlainHeaderLength;
  work.nPayloadLen = length - kWorkPlainHeaderLength;
}

}  // namespace

int ParseWorkHeader(TAG_OPC_WORK* work, int version, const uint8_t* message, size_t length) {
  if (work == nullptr || message == nullptr) return 0;
  switch (version) {
    case 0:
      if (length < kWorkPlainHeaderLength) return 0;
      work->VexoType = version;
      ParsePlainHeader(*work, message, length);
      break;
    case 1:
      if (length < kWorkFFPrefixLength + kWorkPlainHeaderLength) return 0;
      work->VexoType = version;
      ParsePlainHeader(*work, message + kWorkFFPrefixLength, length - kWorkFFPrefixLength);
      break;
    case 2:
    case 4: {
      if (length < kWorkDacHeartbeatLength) return 0;
      // The message type is byte 20, the last byte of a heartbeat, so 21 bytes are enough to
      // decide whether the full 32-byte header is needed.
      const uint8_t msgType = message[20];
      if (msgType != kMsgHeartbeat && length < kWorkDacHeaderLength) return 0;
      work->VexoType = version;
      work->MsgType = msgType;
      // Source address and MAC are copied as raw wire bytes, without any byte-order conversion.
      std::memcpy(&work->dwSrcIP, message + 10, 4);
      std::memcpy(work->szSrcMAC, message + 14, 6);
      if (msgType == kMsgHeartbeat) break;
      work->SubType = ReadU16LE(message + 21);
      work->Date_Time.Year = ReadU16LE(message + 23);
      work->Date_Time.Month = message[25];
      work->Date_Time.Day = message[26];
      work->Date_Time.Hour = message[27];
      work->Date_Time.Minute = message[28];
      work->Date_Time.Second = message[29];
      work->Date_Time.Milliseconds = ReadU16LE(message + 30);
      // Example: a 40-byte DAC message leaves 8 payload bytes at offset 32.
      work->pPayload = message + kWorkDacHeaderLength;
      work->nPayloadLen = length - kWorkDacHeaderLength;
      break;
    }
    default:
      return 0;
  }
  work->DumpDebugInfo();
  return 1;
}

void TAG_OPC_WORK::DumpDebugInfo() const {
  // The flag is read on every call, so no text is built while it is zero.
  if (gDebugView.load() == 0) return;
  DebugPrint("[TAG_OPC_WORK::DumpDebugInfo] begin");
  std::string text = StringFormat("VexoType=%d, MsgType=%d, SubType=%d\r\n", VexoType, MsgType, SubType);
  text += StringFormat("dwSrcIP=%08X, szSrcMAC=%02X:%02X:%02X:%02X:%02X:%02X\r\n", dwSrcIP, szSrcMAC[0], szSrcMAC[1],
                       szSrcMAC[2], szSrcMAC[3], szSrcMAC[4], szSrcMAC[5]);
  if (MsgType != kMsgHeartbeat)
    text += StringFormat("Date_Time=%d-%d-%d %d:%d:%d.%d", Date_Time.Year, Date_Time.Month, Date_Time.Day,
                         Date_Time.Hour, Date_Time.Minute, Date_Time.Second, Date_Time.Milliseconds);
  DebugPrint("%s", text.c_str());
  DebugPrint("[TAG_OPC_WORK::DumpDebugInfo] end");
}
