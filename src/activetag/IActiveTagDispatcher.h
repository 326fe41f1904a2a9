#pragma once

// What an active-tag connection (CSOCKETMSG) needs from the device list that
// owns the devices: the module table of the plain framing, the routing of
// every verified message, and the clean-up when the connection ends.
// Implemented by CIODEVLIST. Called on the main thread only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/LearnedAt.h"

class CSOCKETMSG;

// Framing kinds of an active-tag connection (the framing of its first
// message, kept for its whole life). There is no kind 3.
enum ActiveTagFraming : int {
  kFramingPlain = 0,    // byte 0 = device type code; length from the module table
  kFramingFF = 1,       // 0xFF, u16 length, then a plain body after a 7-byte prefix
  kFramingDac = 2,      // "DAC?", type word 0x0102
  kFramingDacV4 = 4,    // "DAC?", type word 0x0104
  kFramingNameTag = 5,  // "DAC?", type word 0x0200: the name-tag protocol frame
};
constexpr uint16_t kFramingUnset = 0xFFFF;

// One framed message: a private copy of exactly the message's bytes, and
// when the server read it. The connection stamps each message with the time
// it read the bytes that completed it; a message made anywhere else counts
// as read when it was made.
struct ActiveTagMessage : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  ActiveTagMessage() = default;
  ActiveTagMessage(std::vector<uint8_t> bytes) : std::vector<uint8_t>(std::move(bytes)) {}
  ActiveTagMessage(const uint8_t* first, const uint8_t* last, LearnedAt read)
      : std::vector<uint8_t>(first, last), readAt(read) {}

  LearnedAt readAt = LearnedNow();
};

class IActiveTagDispatcher {
 public:
  virtual ~IActiveTagDispatcher() = default;

  // Routes one verified message of the given framing kind that arrived on
  // the connection. The message belongs to the dispatcher whatever the
  // result: it queues it to a worker or drops it. false closes the
  // connection; true lets the connection acknowledge it where its framing
  // asks for that.
  virtual bool OnTCPStream(ActiveTagMessage message, int kind, CSOCKETMSG* connection) = 0;

  // The connection is going away: its messages still waiting for the
  // new-device worker are dropped. Errors are swallowed.
  virtual void DropSocketMessages(CSOCKETMSG* connection) = 0;

  // The connection is going away: the first device bound to it is unbound
  // and set offline.
  virtual void DetachSocket(CSOCKETMSG* connection) = 0;

  // Module table of the plain framing, by device type code: the message
  // length (-1 when the code is not in the table), and the row's section
  // name ("" when none) with its product id (hwid left untouched when none).
  virtual int GetModuleDataLength(uint8_t typeCode) = 0;
  virtual std::string GetModuleByCode(uint8_t typeCode, uint16_t& hwid) = 0;
};
