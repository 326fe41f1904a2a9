/*
 * The message registers itself with the device's RTU state for its lifetime. CheckBufferSize reads
 * all slot records in update mode; Execute stores their values with the message's UTC time while
 * the device is busy, then lets every group's quality follow its tags and posts a tree refresh
 * when one changed.
 */
#include "UpdateTagMsg.h"

#include "AddTagMsg.h"

namespace RTU_PROTOCOL {

CUpdateTagMsg::CUpdateTagMsg(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length,
                             LearnedAt readAt)
    : CReadMsg(std::move(connection), device, frame, length, readAt, FC_UPDATE_TAG) {
  if (m_pDevice) m_pDevice->GetRtuState().SetUpdateTagMsg(this);
}

CUpdateTagMsg::~CUpdateTagMsg() {
  // Clears the registration only while it is still this one, so a newer message keeps its own.
  if (m_pDevice && m_pDevice->GetRtuState().GetUpdateTagMsg() == this)
    m_pDevice->GetRtuState().SetUpdateTagMsg(nullptr);
}

HRESULT CUpdateTagMsg::CheckBufferSize() {
  if (m_pDevice == nullptr) return S_OK;
  CByteReader r = PayloadReader();
  if (!r.DeviceTime(m_DeviceTime) || !r.U8(m_bySlotCount)) return E_FAIL;
  // The parse needs only the device here; time and bias are filled in by Execute.
  CTreeContext ctx;
  ctx.device = m_pDevice;
  for (int i = 0; i < m_bySlotCount; ++i) {
    auto slot = std::make_unique<CSlotParser>(m_pDevice, OP_UPDATE);
    if (!slot->ParseBuffer(r, ctx)) return E_FAIL;
    m_Slots.push_back(std::move(slot));
  }
  m_nExpectedSize = static_cast<int>(r.position() - GetPayload());
  return S_OK;
}

HRESULT CUpdateTagMsg::Execute() {
  if (m_pDevice == nullptr) return S_OK;
  IRtuDevice& device = *m_pDevice;
  device.SetBusy(true);
  const int bias = device.GetTimeZoneBias();
  device.SetDeviceTime(WireTimeShift(m_DeviceTime, bias), m_readAt);
  CTreeContext ctx;
  ctx.device = m_pDevice;
  ctx.time = WireTimeToUtc(m_DeviceTime, bias);
  ctx.readAt = m_readAt;
  ctx.timeZoneBias = bias;
  for (auto& slot : m_Slots) slot->UpdateTags(ctx);
  if (UpdateCommSlotQuality(ctx.refused, ctx.time)) PostTreeRefresh(m_pDevice);
  device.SetBusy(false);
  return S_OK;
}

bool CUpdateTagMsg::UpdateCommSlotQuality(const std::vector<RtuTag>& refused, const FILETIME& at) {
  std::vector<int> slots;
  // Every group's slot number, taken from the device's list of groups.
  for (RtuNode group : m_pDevice->GetGroups()) slots.push_back(m_pDevice->GetGroupSlot(group));
  return ApplyCommSlotQuality(*m_pDevice, slots, refused, at);
}

HRESULT CUpdateTagMsg::SendAck(std::vector<uint8_t>& payload) {
  CByteWriter w;
  w.U16(m_wFunctionCode);
  w.U8(m_byStatus);
  payload = std::move(w.bytes());
  return S_OK;
}

}  // namespace RTU_PROTOCOL
