/*
 * Runs one slot-series message through the shared worker loop. The header is read by the message's
 * protocol word, and the source address is followed. A configuration frame is parsed into a slot
 * table and handed to the device's UpdateConfig; a status frame is parsed into a tag setting and
 * handed to UpdateStatus. A configuration that applied sets m_bConfigApplied, and the
 * ReleaseMessageConnection call at the end of ProcessSlotMessage then hands the device's
 * connection back once.
 */
#include "devices/DeviceSlotPardoThread.h"

#include <exception>

#include "activetag/ChannelPayload.h"
#include "activetag/SlotPardo.h"
#include "activetag/TagSetting.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "devices/DeviceSlotPardo.h"
#include "devices/IODevList.h"
#include "platform/TimeUtil.h"

namespace {

// The framing version of a protocol word; -1 for none this worker knows.
int FramingVersion(uint32_t protocol) {
  // Each known word maps to its own version, with PROTOCOL_DAC_V4 read as 4; any other word gives
  // -1, which skips ParseWorkHeader so the message is dropped.
  switch (protocol) {
    case PROTOCOL_PLAIN:
      return 0;
    case PROTOCOL_FF:
      return 1;
    case PROTOCOL_DAC:
      return 2;
    case PROTOCOL_DAC_V4:
      return 4;
    default:
      return -1;
  }
}

}  // namespace

COBJDEVSLOTPARDOThread::COBJDEVSLOTPARDOThread(CIODEVLIST* devList, CDEVICESLOTPARDO* device)
    : CSeriesWorker(devList, device, gDebugPardoSlot) {}

COBJDEVSLOTPARDOThread::~COBJDEVSLOTPARDOThread() { Stop("~CDEVICESLOTPARDO wait fail"); }

CDEVICESLOTPARDO* COBJDEVSLOTPARDOThread::Device() const { return static_cast<CDEVICESLOTPARDO*>(m_pDevice); }

bool COBJDEVSLOTPARDOThread::ReadWork(const QueuedMessage& entry, TAG_OPC_WORK& work) {
  CDEVICESLOTPARDO& device = *Device();
  const int version = FramingVersion(entry.protocolWord);
  const ActiveTagMessage& message = entry.message;
  if (version >= 0 && ParseWorkHeader(&work, version, message.data(), message.size()) != 0) return true;
  CLog::ShowLog(StringFormat("Device(%s:%s) sent a message this worker cannot read; it is dropped",
                             device.GetName().c_str(), device.GetConnStr().c_str()),
                1);
  return false;
}

void COBJDEVSLOTPARDOThread::CheckMessageSource(const TAG_OPC_WORK& work) {
  CheckPeerAddress(work);
  // The trace follows the address check and names the message kind instead of the base "Check IP
  // Change" line.
  Trace(StringFormat("TAGTYPE=%d", work.MsgType));
}

void COBJDEVSLOTPARDOThread::ApplyMessage(const TAG_OPC_WORK& work, uint8_t msgType) {
  // A heartbeat carries nothing to apply.
  if (msgType != kMsgHeartbeat) ProcessSlotMessage(work, msgType);
}

void COBJDEVSLOTPARDOThread::ProcessSlotMessage(const TAG_OPC_WORK& work, uint8_t msgType) {
  CDEVICESLOTPARDO& device = *Device();
  try {
    SYSTEMTIME time = WorkTimeToSystemTime(work.Date_Time);
    uint8_t changed = 0;
    // go stays true for a configuration without a table, because HandleConfigMessage returns true
    // for it, so only a failed UpdateConfig or a refused status skips the follow-up below.
    bool go = true;
    if (msgType == kMsgUpdateStatus) {
      go = HandleStatusMessage(work, &time, &changed);
    } else if (!HandleConfigMessage(msgType, work, &time, &changed)) {
      // Only the configuration path drops the connection on failure; a status that fails just
      // skips the follow-up.
      OnConnectFail();
      go = false;
    }
    if (go) {
      if (changed != 0 && m_pDevList != nullptr) {
        std::lock_guard lock(m_pDevList->GetTreeMutex());
        m_pDevList->SetTreeChanged();
      }
      // Only 'Update configuration' confirms or saves; 'PowerOn' and 'Update System' pass through
      // UpdateConfig without this step.
      if (msgType == kMsgUpdateConfig) {
        if (device.m_bUseOPCGW != 0)
          ConfirmTagsCreated();
        else
          SyncSaveDevice();
      }
    }
  } catch (const std::exception& e) {
    CLog::ShowLog(StringFormat("exception %s.", e.what()));
  }
  // Runs after success, failure and exceptions alike; when OnConnectFail has already released, the
  // cleared flag makes this call do nothing.
  ReleaseMessageConnection();
}

bool COBJDEVSLOTPARDOThread::HandleConfigMessage(uint8_t msgType, const TAG_OPC_WORK& work, SYSTEMTIME* time,
                                                 uint8_t* changed) {
  CDEVICESLOTPARDO& device = *Device();
  DEV_OPCSLOTPARDO table;
  // m_nProtocolVer holds the word of the latest queued message; PROTOCOL_DAC parses with the
  // hardware id, and every other word uses ParseV4.
  const int parsed = device.m_nProtocolVer.load() == PROTOCOL_DAC
                         ? table.Parse(&work, static_cast<uint16_t>(device.m_nHWID))
                         : table.ParseV4(&work);
  if (parsed == 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent a configuration without a slot table; it is dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str()),
                  1);
    // The missing table is logged and dropped, but returning true keeps it from counting as a
    // connection failure.
    return true;
  }
  // Stored before UpdateConfig, so later status frames are parsed against this table's channel
  // count.
  device.SetSlotCount(static_cast<int16_t>(table.GetSlotCount()));
  device.SetChannelCount(static_cast<uint16_t>(table.GetChannelCount()));
  const int r = device.UpdateConfig(msgType, work.SubType, &table, time, work.readAt,
                                    m_pDevList != nullptr ? &m_pDevList->GetTreeMutex() : nullptr, changed);
  // Set only on success, so a failed configuration has no connection to release.
  if (r != 0) m_bConfigApplied = true;
  return r != 0;
}

bool COBJDEVSLOTPARDOThread::HandleStatusMessage(const TAG_OPC_WORK& work, SYSTEMTIME* time, uint8_t* changed) {
  CDEVICESLOTPARDO& device = *Device();
  int bias = 0;
  device.GetDeviceTimeWithZone(kMsgUpdateStatus, time, &bias, work.readAt);
  FILETIME stamp{0, 0};
  // A time the platform cannot convert stamps the status with the server's current time.
  if (!platform::SystemTimeToFileTime(*time, stamp)) stamp = platform::GetSystemTimeAsFileTime();
  QUILLON_TAG_SETTING setting;
  // A frame shorter than the stored channel count needs is dropped without touching the device.
  if (ParseTagSetting(&setting, &work, device.GetChannelCount()) == 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent a status change too short for its %d channels; it is dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str(), device.GetChannelCount()),
                  1);
    return false;
  }
  return device.UpdateStatus(static_cast<uint8_t>(work.VexoType), &setting, &stamp, work.readAt, changed);
}

void COBJDEVSLOTPARDOThread::ReleaseMessageConnection() {
  if (m_bConfigApplied) {
    // The flag is cleared before releasing, so two calls within one message (OnConnectFail, then
    // the final call) release only once.
    m_bConfigApplied = false;
    Device()->ReleaseConnection();
  }
}
