#pragma once

// The request parser of the gateway, shared by the master side (is the
// request one the gateway forwards?) and the slave side (how many bytes go
// to the device, how many come back). A function code above 100 counts as
// the code minus 100: old-generation masters send the codes raised by 100.
//
// A frame is taken only when it agrees with its own length field, so that
// nothing is ever read or forwarded beyond its end, and only when the
// answer fits one Modbus/TCP frame.

#include <cstddef>
#include <cstdint>

class CSocketModbus {
 public:
  virtual ~CSocketModbus() = default;

  // frame: a Modbus/TCP frame (no MAC prefix) of length bytes. False, with
  // nothing stored, when the protocol id is not 0 (or the frame is too short
  // to hold one). Otherwise stores the transaction id, unit id and function
  // code (0 for bytes the frame lacks) and applies the length rules; a
  // refused request returns false with those three stored and
  // m_nExceptionCode telling the reply it gets.
  bool ParseRequest(const uint8_t* frame, size_t length);

  static void SetUnitID(uint8_t* frame, uint8_t unitId) { frame[6] = unitId; }

  int m_nTransactionID = 0;
  int m_nUnitID = 0;
  int m_nFunctionCode = 0;  // the raw byte
  int m_nRequestLength = 0;
  int m_nResponseLength = 0;
  // Exception code for a refused request: 3 when the answer could not fit,
  // 4 otherwise.
  int m_nExceptionCode = 0;
};
