#pragma once

// CModbus: the Modbus/TCP client of one plug-in connection. It builds each
// request (after the optional request prefix), hands it to its socket and
// checks what comes back. Addresses given to it are 1-based; it sends
// address - 1.

#include <cstdint>
#include <memory>
#include <vector>

#include "sockeio.h"

namespace corvel::plugin {

class CModbus {
 public:
  // functionOffset is added to every standard function code (100 for the old
  // generation).
  CModbus(std::unique_ptr<CSockEIO> socket, uint8_t unitId, uint8_t functionOffset);
  virtual ~CModbus();
  CModbus(const CModbus&) = delete;
  CModbus& operator=(const CModbus&) = delete;

  // type 1 coils, 2 discrete inputs; out receives (count + 7) / 8 bytes.
  void ReadCoils(uint8_t type, uint16_t address, uint16_t count, uint8_t* out);
  void WriteCoil(uint16_t address, uint8_t value);
  void WriteCoils(uint16_t address, uint16_t count, const uint8_t* bits);
  // type 3 holding, 4 input registers. Without text, out is count host-order
  // words; with text, out receives the 2 * count bytes as they come.
  void ReadRegs(uint8_t type, uint16_t address, uint16_t count, void* out, bool text);
  void WriteReg(uint16_t address, uint16_t value);
  void WriteRegs(uint16_t address, uint16_t count, const uint16_t* words);

  // Replaces the request prefix; a length of 0 or less (or no data) removes it.
  void SetHeaderData(const uint8_t* data, int length);

  CSockEIO& Socket() { return *m_socket; }

 private:
  // Sends one request and returns the payload length; checks the write echo
  // or the read byte count.
  int Transact(uint8_t function, uint16_t address, uint16_t quantity, const uint8_t* data, int dataLength,
               uint8_t* payload);
  void ReadBytes(uint8_t function, uint16_t address, uint16_t quantity, int expectedBytes, uint8_t* out);

  std::unique_ptr<CSockEIO> m_socket;
  uint8_t m_unitId;
  uint8_t m_functionOffset;
  std::vector<uint8_t> m_pHeader;
};

// The transaction number the next request of this plug-in takes.
uint16_t PeekTransactionCounter();

}  // namespace corvel::plugin
