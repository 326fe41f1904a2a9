/*
 * Base for the name-tag list messages. CheckBufferSize reads the u16 count and sizes each record
 * with a CNameTagParser in the subclass's Form, keeping where each record starts; this fixes the
 * expected payload size. Execute applies each kept record through the subclass's ApplyRecord.
 * SendAck returns one status byte per record.
 */
#include "NameTagListMsg.h"

#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

CNameTagListMsg::CNameTagListMsg(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length,
                                 LearnedAt readAt, uint16_t code, const char* traceName)
    : CReadMsg(std::move(connection), device, frame, length, readAt, code), m_pTraceName(traceName) {}

bool CNameTagListMsg::RecordSize(const uint8_t* start, size_t& size) {
  CNameTagParser parser(m_pDevice, start, PayloadEnd(), Form(), m_readAt);
  return parser.ParseBufferSize(size);
}

HRESULT CNameTagListMsg::CheckBufferSize() {
  CByteReader r = PayloadReader();
  if (!r.U16(m_wCount)) return E_FAIL;
  // Records are re-collected on every call, so a repeated check never duplicates pointers.
  m_Records.clear();
  const uint8_t* pos = r.position();
  for (uint16_t i = 0; i < m_wCount; ++i) {
    size_t size = 0;
    // One record that does not fit fails the whole message, and nothing is applied.
    if (!RecordSize(pos, size)) return E_FAIL;
    m_Records.push_back(pos);
    pos += size;
  }
  // Bytes from the payload start to the end of the last record: a 2-byte count followed by records
  // of 10 and 14 bytes gives 26.
  m_nExpectedSize = static_cast<int>(pos - GetPayload());
  return S_OK;
}

HRESULT CNameTagListMsg::Execute() {
  // Execute runs only after the walk of CheckBufferSize succeeded.
  m_Status.assign(m_wCount, STATUS_129);
  // The busy flag covers the whole loop, so the window skips the device's rows while its tags
  // change.
  if (m_pDevice) m_pDevice->SetBusy(true);
  for (size_t i = 0; i < m_Records.size(); ++i) {
    if (m_pDevice) m_Status[i] = ApplyRecord(m_Records[i]);
    DebugPrint("%s ID %d -> 0x%x", m_pTraceName, static_cast<int>(i), m_Status[i]);
  }
  if (m_pDevice) {
    // The tree refresh is posted once after all records, and only for subclasses that ask for it.
    if (RefreshesTree()) PostTreeRefresh(m_pDevice);
    m_pDevice->SetBusy(false);
  }
  return S_OK;
}

HRESULT CNameTagListMsg::SendAck(std::vector<uint8_t>& payload) {
  CByteWriter w;
  w.U16(m_wFunctionCode);
  w.U16(static_cast<uint16_t>(m_Status.size()));
  for (uint8_t s : m_Status) w.U8(s);
  payload = std::move(w.bytes());
  return S_OK;
}

}  // namespace RTU_PROTOCOL
