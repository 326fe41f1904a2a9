/*
 * Handles the device-info messages that open a connection. CheckBufferSize reads only the name
 * length to derive the expected size. Execute then decodes MAC, IP, name and heartbeat, plus time
 * zone, model id and protocol mode for the time-zone variant. It rebinds an existing device found
 * by MAC, or creates one with a generated unused name. The bound device is returned by GetDevice,
 * and SendAck echoes the code with the status.
 */
#include "DeviceInfoMsg.h"

#include "base/Log.h"
#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

CDeviceInfoMsg::CDeviceInfoMsg(ConnectionPtr connection, IRtuDeviceList* devList, const uint8_t* frame, int length,
                               LearnedAt readAt, uint16_t code)
    : CReadMsg(std::move(connection), nullptr, frame, length, readAt, code), m_pDevList(devList) {}

HRESULT CDeviceInfoMsg::CheckBufferSize() {
  CByteReader r = PayloadReader();
  uint8_t n = 0;
  // Skips the 6 MAC and 4 IP bytes to reach the name's length byte, then checks that the name
  // itself is present.
  if (!r.Skip(10) || !r.U8(n) || !r.Skip(n)) return E_FAIL;
  // 15 is 6+4+1 plus the 4-byte heartbeat, and the time-zone variant adds 2+2+1. Example: a name
  // of 8 bytes gives 23, or 28.
  m_nExpectedSize = 15 + n + (m_wFunctionCode == FC_DEVICE_INFO_TZ ? 5 : 0);
  return S_OK;
}

std::string CDeviceInfoMsg::MakeDeviceName(const std::string& modelName) {
  std::string name = SanitizeOpcName(m_strName);
  if (name.empty())
    name = SanitizeOpcName(StringFormat("%s-%.2d", modelName.c_str(), m_pDevList->GetDeviceCount() + 1));
  const std::string base = modelName.empty() ? name : SanitizeOpcName(modelName);
  // The counter comes from the device list. The 0x10000 bound ends the loop even if every
  // candidate is taken, returning the last one tried.
  for (int tries = 0; m_pDevList->IsDeviceNameUsed(name) && tries < 0x10000; ++tries)
    name = StringFormat("%s-%.2d", base.c_str(), m_pDevList->NextDeviceNameCounter());
  return name;
}

HRESULT CDeviceInfoMsg::Execute() {
  if (m_pDevList == nullptr) {
    m_byStatus = STATUS_128;
    return E_FAIL;
  }
  CByteReader r = PayloadReader();
  if (!r.Bytes(m_Mac, 6) || !r.Bytes(m_Ip, 4) || !r.Text(m_strName) || !r.U32(m_nHeartbeat)) {
    m_byStatus = STATUS_128;
    return E_FAIL;
  }
  std::string modelName;
  if (m_wFunctionCode == FC_DEVICE_INFO_TZ) {
    if (!r.U16(m_wTimeZone) || !r.U16(m_wModelId) || !r.U8(m_byProtocolMode)) {
      m_byStatus = STATUS_128;
      return E_FAIL;
    }
    if (m_wModelId == 0) ShowLog("[Error][CDeviceInfoMsg::Execute] fail - The HWID is wrong", 1);
    // For code 0, no model is read, so the model name stays empty and the time zone keeps 0xFFFF.
    modelName = m_pDevList->GetModuleName(m_wModelId);
  }
  const int tolerance = m_pDevList->GetHeartbeatTolerance();
  // Example: heartbeat 30 with tolerance 10 gives 40. A heartbeat of 0 stays 0.
  const uint32_t period = m_nHeartbeat == 0 ? 0 : m_nHeartbeat + static_cast<uint32_t>(tolerance);

  // A known MAC keeps its device: the socket is attached again and the heartbeat and protocol mode
  // are updated. A device already online only logs.
  if (IRtuDevice* device = m_pDevList->FindDeviceByMac(m_Mac)) {
    m_pDevList->AttachSocket(device);
    device->SetHeartbeat(period);
    device->GetRtuState().SetProtocolMode(m_byProtocolMode);
    if (device->IsOnline()) {
      DebugPrint("[CDeviceInfo::Execute] end - Kick off the old socket");
    } else {
      device->SetOnline();
      DebugPrint("[CDeviceInfo::Execute] end - Set connect");
    }
    m_pBound = device;
    m_byStatus = STATUS_OK;
    return S_OK;
  }

  NewRtuDevice spec;
  spec.name = MakeDeviceName(modelName);
  spec.modelName = modelName;
  spec.ipText = StringFormat("%u.%u.%u.%u", m_Ip[0], m_Ip[1], m_Ip[2], m_Ip[3]);
  std::copy(m_Mac, m_Mac + 6, spec.mac);
  spec.heartbeat = period;
  spec.timeZone = m_wTimeZone;
  spec.modelId = m_wModelId;
  spec.protocolMode = m_byProtocolMode;
  // The header version goes into the second byte, e.g. version 3 gives 0x300.
  spec.protocolWord = static_cast<uint32_t>(m_Header.version) << 8;
  IRtuDevice* device = m_pDevList->CreateDevice(spec);
  if (device == nullptr) {
    m_byStatus = STATUS_128;
    DebugPrint("[CDeviceInfo::Execute] fail - Fail to create the device");
    return E_FAIL;
  }
  device->GetRtuState().SetProtocolMode(m_byProtocolMode);
  m_pBound = device;
  m_byStatus = STATUS_OK;
  return S_OK;
}

HRESULT CDeviceInfoMsg::SendAck(std::vector<uint8_t>& payload) {
  CByteWriter w;
  w.U16(m_wFunctionCode);
  w.U8(m_byStatus);
  payload = std::move(w.bytes());
  return S_OK;
}

}  // namespace RTU_PROTOCOL
