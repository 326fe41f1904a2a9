/*
 * Builds the Modbus/TCP requests of one connection, sends them through its CSockEIO and checks the
 * answers. Public methods first check the address, the type and the quantity limit, then call
 * Transact. Transact puts the optional prefix before the encoded frame, takes a number from a
 * transaction counter shared by all connections, adds the function offset and sends address - 1.
 * Reads pass through ReadBytes, which requires the exact byte count. Writes must get back an echo
 * of their own address and value.
 */
#include "modbus.h"

#include <atomic>
#include <cstring>

#include "DevError.h"
#include "ModbusFrame.h"

namespace corvel::plugin {
namespace {

// One counter for every connection of this plug-in; hosts call in from several
// threads, so it is taken atomically.
std::atomic<uint16_t> g_transaction{0};

void CheckAddress(uint16_t address) {
  // Address 0 would wrap to 65535 after the 1-based shift, so it is refused.
  if (address == 0) Raise(DEV_ILLEGAL_DATA_ADDRESS);
}

void CheckQuantity(int count, int limit) {
  // Quantities outside 1..limit are refused before anything is sent.
  if (count < 1 || count > limit) Raise(DEV_ILLEGAL_DATA_VALUE);
}

}  // namespace

uint16_t PeekTransactionCounter() { return g_transaction.load(); }

CModbus::CModbus(std::unique_ptr<CSockEIO> socket, uint8_t unitId, uint8_t functionOffset)
    : m_socket(std::move(socket)), m_unitId(unitId), m_functionOffset(functionOffset) {}

// Destroying the client always marks its socket disconnected and closes it.
CModbus::~CModbus() {
  m_socket->SetConnected(false);
  m_socket->CloseSockets();
}

void CModbus::SetHeaderData(const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) {
    m_pHeader.clear();
    return;
  }
  // The prefix is copied, so the caller's buffer need not outlive this call.
  m_pHeader.assign(data, data + length);
}

int CModbus::Transact(uint8_t function, uint16_t address, uint16_t quantity, const uint8_t* data, int dataLength,
                      uint8_t* payload) {
  const int prefix = static_cast<int>(m_pHeader.size());
  const int frame = kFixedRequestLength + (data != nullptr ? 1 + dataLength : 0);
  // Request data adds one byte for its byte count. A prefix and frame together larger than the
  // fixed buffer are refused.
  if (prefix + frame > kFrameBufferSize) Raise(DEV_EIO_SOCKET_ERROR);

  uint8_t request[kFrameBufferSize];
  if (prefix > 0) std::memcpy(request, m_pHeader.data(), static_cast<size_t>(prefix));
  ModbusRequest r;
  // The counter wraps from 65535 to 0.
  r.transaction = g_transaction.fetch_add(1);
  r.unit = m_unitId;
  r.function = static_cast<uint8_t>(function + m_functionOffset);
  r.address = static_cast<uint16_t>(address - 1);
  r.quantity = quantity;
  if (data != nullptr) r.data = {data, static_cast<size_t>(dataLength)};
  int length = prefix + EncodeRequest(r, request + prefix);

  int got = m_socket->SendCommand(request, length, prefix, payload);
  // Bytes 8..11 after the prefix are the request's address and value or count, which follow the
  // 7-byte MBAP header and the function code.
  if (data != nullptr || function == kFnWriteSingleCoil || function == kFnWriteSingleRegister) {
    // A write answers with its own address and value (or count).
    if (got != 4 || std::memcmp(payload, request + prefix + 8, 4) != 0) Raise(DEV_EIO_RESPONSE_BAD);
  }
  return got;
}

void CModbus::ReadBytes(uint8_t function, uint16_t address, uint16_t quantity, int expectedBytes, uint8_t* out) {
  uint8_t payload[kFrameBufferSize];
  int got = Transact(function, address, quantity, nullptr, 0, payload);
  // The answer must carry exactly what was asked for, no more and no less.
  if (got < 1 || payload[0] != expectedBytes || got != 1 + expectedBytes) Raise(DEV_EIO_RESPONSE_BAD);
  std::memcpy(out, payload + 1, static_cast<size_t>(expectedBytes));
}

void CModbus::ReadCoils(uint8_t type, uint16_t address, uint16_t count, uint8_t* out) {
  CheckAddress(address);
  if (type != 1 && type != 2) Raise(DEV_COIL_TYPE_ERROR);
  CheckQuantity(count, kMaxReadBits);
  ReadBytes(type == 1 ? kFnReadCoils : kFnReadDiscreteInputs, address, count, (count + 7) / 8, out);
}

void CModbus::WriteCoil(uint16_t address, uint8_t value) {
  CheckAddress(address);
  uint8_t payload[kFrameBufferSize];
  // Any value with bit 0 set switches the coil on; 2 switches it off.
  Transact(kFnWriteSingleCoil, address, (value & 1) ? kCoilOn : kCoilOff, nullptr, 0, payload);
}

void CModbus::WriteCoils(uint16_t address, uint16_t count, const uint8_t* bits) {
  CheckAddress(address);
  CheckQuantity(count, kMaxWriteBits);
  uint8_t payload[kFrameBufferSize];
  // Bits are packed 8 per byte, so 10 coils send 2 data bytes.
  Transact(kFnWriteMultipleCoils, address, count, bits, (count + 7) / 8, payload);
}

void CModbus::ReadRegs(uint8_t type, uint16_t address, uint16_t count, void* out, bool text) {
  CheckAddress(address);
  if (type != 3 && type != 4) Raise(DEV_REGISTER_TYPE_ERROR);
  CheckQuantity(count, kMaxReadRegisters);
  uint8_t bytes[2 * kMaxReadRegisters];
  ReadBytes(type == 3 ? kFnReadHoldingRegisters : kFnReadInputRegisters, address, count, 2 * count, bytes);
  // Text keeps the high-byte-first wire order so characters stay in sequence. Other reads turn
  // each byte pair into a host-order word.
  if (text) {
    std::memcpy(out, bytes, 2u * count);
    return;
  }
  auto* words = static_cast<uint16_t*>(out);
  for (int i = 0; i < count; ++i) words[i] = ReadBigEndian16(bytes + 2 * i);
}

void CModbus::WriteReg(uint16_t address, uint16_t value) {
  CheckAddress(address);
  uint8_t payload[kFrameBufferSize];
  Transact(kFnWriteSingleRegister, address, value, nullptr, 0, payload);
}

void CModbus::WriteRegs(uint16_t address, uint16_t count, const uint16_t* words) {
  CheckAddress(address);
  CheckQuantity(count, kMaxWriteRegisters);
  uint8_t data[2 * kMaxWriteRegisters];
  // Each word is written high byte first, as on the wire.
  for (int i = 0; i < count; ++i) WriteBigEndian16(data + 2 * i, words[i]);
  uint8_t payload[kFrameBufferSize];
  Transact(kFnWriteMultipleRegisters, address, count, data, 2 * count, payload);
}

}  // namespace corvel::plugin
