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
#include "platform/MainThread.h"
#include "platform/TimeUtil.h"

namespace {

void TraceSlot(const std::string& text) {
  if (gDebugPardoSlot.load() != 0) CLog::ShowLog(text, 0);
}

void LogSystem(const std::string& text) {
  if (gEnableSystemLog.load() != 0) CLog::ShowLog(text, 0);
}

// The framing version of a protocol word; -1 for none this worker knows.
int FramingVersion(uint32_t protocol) {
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
    : CDeviceWorker(devList, device) {}

COBJDEVSLOTPARDOThread::~COBJDEVSLOTPARDOThread() { Stop("~CDEVICESLOTPARDO wait fail"); }

CDEVICESLOTPARDO* COBJDEVSLOTPARDOThread::Device() const { return static_cast<CDEVICESLOTPARDO*>(m_pDevice); }

bool COBJDEVSLOTPARDOThread::IsStopping() const {
  return m_pDevList != nullptr && m_pDevList->m_bStopping.load() != 0;
}

void COBJDEVSLOTPARDOThread::Execute() {
  CDEVICESLOTPARDO& device = *Device();
  platform::Event& event = device.GetMessageEvent();
  while (!IsTerminated()) {
    if (device.m_bConfigured.load() == 0) {
      Pause(kConfiguredPoll);
      continue;
    }
    const int heartbeat = device.m_nHeartbeat.load();
    if (heartbeat <= 0) {
      if (!event.Wait(kIdleWait)) continue;
      if (IsStopping() || IsTerminated()) return;
    } else {
      if (!event.Wait(std::chrono::seconds(heartbeat))) {
        if (device.m_bOnline.load() != 0) {
          TraceSlot(StringFormat("Heartbeat timeout:Device(%s)", device.GetName().c_str()));
          SyncHeartbeatTimeout();
          SetDeviceOffline();
        }
        continue;
      }
      if (IsStopping() || IsTerminated()) return;
      if (device.m_bOnline.load() == 0) SetDeviceOnline();
    }
    if (device.m_bActive.load() == 0) return;

    while (!IsTerminated()) {
      QueuedMessage* entry;
      {
        std::lock_guard lock(device.GetQueueMutex());
        entry = PeekFirst();
      }
      if (entry == nullptr) break;
      const bool goOn = ProcessEntry(*entry);
      if (!goOn || IsTerminated()) {
        std::lock_guard lock(device.GetQueueMutex());
        PopFirst();
        return;
      }
      Pause(kMessagePause);
      std::lock_guard lock(device.GetQueueMutex());
      PopFirst();
    }
    std::lock_guard lock(device.GetQueueMutex());
    if (QueuedCount() == 0) event.Reset();
  }
}

bool COBJDEVSLOTPARDOThread::ProcessEntry(const QueuedMessage& entry) {
  CDEVICESLOTPARDO& device = *Device();
  const int version = FramingVersion(entry.protocolWord);
  TAG_OPC_WORK work;
  const ActiveTagMessage& message = entry.message;
  if (version < 0 || ParseWorkHeader(&work, version, message.data(), message.size()) == 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent a message this worker cannot read; it is dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str()),
                  1);
    return true;
  }
  CheckPeerAddress(work);
  TraceSlot(StringFormat("TAGTYPE=%d", work.MsgType));
  if (work.MsgType >= kMsgPowerOn && work.MsgType <= kMsgUpdateSystem && device.m_bOnline.load() == 0)
    SetDeviceOnline();
  {
    std::lock_guard lock(device.GetProcessMutex());
    if (device.m_bActive.load() == 0) return false;
    switch (work.MsgType) {
      case kMsgPowerOn:
        OnPowerOn(work);
        break;
      case kMsgHeartbeat:
        OnHeartbeat(work);
        break;
      case kMsgUpdateConfig:
        OnUpdateConfiguration(work);
        break;
      case kMsgUpdateStatus:
        OnUpdateStatus(work);
        break;
      case kMsgUpdateSystem:
        OnUpdateSystem(work);
        break;
      default:
        break;
    }
  }
  if (gTestMode.load() != 0 && work.MsgType == kMsgUpdateStatus && m_pDevList != nullptr) m_pDevList->CountMessage();
  return true;
}

void COBJDEVSLOTPARDOThread::OnPowerOn(const TAG_OPC_WORK& work) {
  CDEVICESLOTPARDO& device = *Device();
  CLog::ShowLog(
      StringFormat("Received 'PowerOn' message from %s(%s).", device.GetName().c_str(), device.GetConnStr().c_str()));
  ProcessSlotMessage(work, kMsgPowerOn);
}

void COBJDEVSLOTPARDOThread::OnHeartbeat(const TAG_OPC_WORK& /*work*/) {
  CDEVICESLOTPARDO& device = *Device();
  LogSystem(
      StringFormat("(%s)Received 'Heartbeat' message from %s.", device.GetConnStr().c_str(), device.GetName().c_str()));
}

void COBJDEVSLOTPARDOThread::OnUpdateConfiguration(const TAG_OPC_WORK& work) {
  CDEVICESLOTPARDO& device = *Device();
  CLog::ShowLog(StringFormat("(%s)Received 'Update configuration' message from %s.", device.GetConnStr().c_str(),
                             device.GetName().c_str()));
  ProcessSlotMessage(work, kMsgUpdateConfig);
}

void COBJDEVSLOTPARDOThread::OnUpdateStatus(const TAG_OPC_WORK& work) {
  CDEVICESLOTPARDO& device = *Device();
  LogSystem(StringFormat("(%s)Received 'Update Status' message from %s.", device.GetConnStr().c_str(),
                         device.GetName().c_str()));
  ProcessSlotMessage(work, kMsgUpdateStatus);
}

void COBJDEVSLOTPARDOThread::OnUpdateSystem(const TAG_OPC_WORK& work) {
  CDEVICESLOTPARDO& device = *Device();
  CLog::ShowLog(StringFormat("Received 'Update System' message from %s(%s).", device.GetName().c_str(),
                             device.GetConnStr().c_str()));
  ProcessSlotMessage(work, kMsgUpdateSystem);
}

void COBJDEVSLOTPARDOThread::ProcessSlotMessage(const TAG_OPC_WORK& work, uint8_t msgType) {
  CDEVICESLOTPARDO& device = *Device();
  try {
    SYSTEMTIME time = WorkTimeToSystemTime(work.Date_Time);
    uint8_t changed = 0;
    bool go = true;
    if (msgType == kMsgUpdateStatus) {
      go = HandleStatusMessage(work, &time, &changed);
    } else if (!HandleConfigMessage(msgType, work, &time, &changed)) {
      OnConnectFail();
      go = false;
    }
    if (go) {
      if (changed != 0 && m_pDevList != nullptr) {
        std::lock_guard lock(m_pDevList->GetTreeMutex());
        m_pDevList->SetTreeChanged();
      }
      if (msgType == kMsgUpdateConfig) {
        const bool ok = device.m_bUseOPCGW == 0 || device.SetCreateTagOK(0);
        SyncSaveDevice();
        if (!ok) {
          OnConnectFail();
        } else if (device.m_bUseOPCGW != 0) {
          CLog::ShowLog(
              StringFormat("Device(%s:%s) set CreateTag OK.", device.GetName().c_str(), device.GetConnStr().c_str()));
        }
      }
    }
  } catch (const std::exception& e) {
    CLog::ShowLog(StringFormat("exception %s.", e.what()));
  }
  if (m_bConfigApplied) {
    m_bConfigApplied = false;
    device.ReleaseConnection();
  }
}

bool COBJDEVSLOTPARDOThread::HandleConfigMessage(uint8_t msgType, const TAG_OPC_WORK& work, SYSTEMTIME* time,
                                                 uint8_t* changed) {
  CDEVICESLOTPARDO& device = *Device();
  DEV_OPCSLOTPARDO table;
  const int parsed = device.m_nProtocolVer.load() == PROTOCOL_DAC
                         ? table.Parse(&work, static_cast<uint16_t>(device.m_nHWID))
                         : table.ParseV4(&work);
  if (parsed == 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent a configuration without a slot table; it is dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str()),
                  1);
    return true;
  }
  device.SetSlotCount(static_cast<int16_t>(table.GetSlotCount()));
  device.SetChannelCount(static_cast<uint16_t>(table.GetChannelCount()));
  const int r = device.UpdateConfig(msgType, work.SubType, &table, time,
                                    m_pDevList != nullptr ? &m_pDevList->GetTreeMutex() : nullptr, changed);
  if (r != 0) m_bConfigApplied = true;
  return r != 0;
}

bool COBJDEVSLOTPARDOThread::HandleStatusMessage(const TAG_OPC_WORK& work, SYSTEMTIME* time, uint8_t* changed) {
  CDEVICESLOTPARDO& device = *Device();
  int bias = 0;
  device.GetDeviceTimeWithZone(kMsgUpdateStatus, time, &bias);
  FILETIME stamp{0, 0};
  if (!platform::SystemTimeToFileTime(*time, stamp)) stamp = platform::GetSystemTimeAsFileTime();
  QUILLON_TAG_SETTING setting;
  if (ParseTagSetting(&setting, &work, device.GetChannelCount()) == 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent a status change too short for its %d channels; it is dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str(), device.GetChannelCount()),
                  1);
    return false;
  }
  return device.UpdateStatus(static_cast<uint8_t>(work.VexoType), &setting, &stamp, changed);
}

void COBJDEVSLOTPARDOThread::CheckPeerAddress(const TAG_OPC_WORK& work) {
  CDEVICESLOTPARDO& device = *Device();
  const std::string address = SourceAddressText(work.dwSrcIP);
  if (address == device.GetConnStr()) return;
  device.SetConnStr(address);
  {
    std::lock_guard lock(device.GetReconnectMutex());
    device.DisconnectAndRemove();
    device.CreatePluginDevice();
  }
  if (m_pDevList == nullptr) return;
  m_pDevList->RebuildConnectionNames();
  m_pDevList->SetTreeChanged();
}

void COBJDEVSLOTPARDOThread::OnConnectFail() {
  SyncDropConnection();
  if (m_bConfigApplied) {
    m_bConfigApplied = false;
    Device()->ReleaseConnection();
  }
  SetDeviceOffline();
}

void COBJDEVSLOTPARDOThread::SyncSaveDevice() {
  if (IsTerminated()) return;
  platform::RunOnMainThread([this] {
    if (!IsTerminated()) Device()->SaveDeviceToDb();
  });
}

void COBJDEVSLOTPARDOThread::SyncDropConnection() {
  if (IsTerminated()) return;
  platform::RunOnMainThread([this] {
    if (!IsTerminated()) Device()->OnHeartbeatTimeout(0);
  });
}

void COBJDEVSLOTPARDOThread::SyncHeartbeatTimeout() {
  if (IsTerminated()) return;
  platform::RunOnMainThread([this] {
    if (!IsTerminated()) Device()->OnHeartbeatTimeout(1);
  });
}

void COBJDEVSLOTPARDOThread::SetDeviceOnline() { Device()->SetOnline(1, 1, 1); }

void COBJDEVSLOTPARDOThread::SetDeviceOffline() { Device()->SetOnline(0, 1, 1); }
