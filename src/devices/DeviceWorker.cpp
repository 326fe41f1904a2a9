/*
 * Implements the per-device worker thread in three layers. CDeviceWorker owns the thread, its stop
 * flag and the bounded queue, which is filled by PushMessage and drained by PeekFirst and PopFirst
 * under the device's queue mutex. CHeartbeatWorker::Execute waits on the device's message event
 * for one heartbeat period: a timeout counts as a lost heartbeat, and a wake-up runs each queued
 * entry through RunEntry while that entry stays at the head of the queue. CSeriesWorker supplies
 * RunEntry (header, address check, online return, then the series' ApplyMessage under the process
 * mutex) and shared steps that post connection drops and row saves to the main thread.
 */
#include "devices/DeviceWorker.h"

#include <utility>

#include "activetag/ChannelPayload.h"
#include "activetag/TagOpcWork.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "devices/Device.h"
#include "devices/IODevList.h"
#include "platform/MainThread.h"
#include "platform/TimeUtil.h"
#include "tree/Tag.h"

bool OfferReport(CTAG& tag, int32_t raw, LearnedAt readAt, const std::function<bool()>& store) {
  // A changed tag's answer comes from store; otherwise the answer is whether the tag already holds
  // raw.
  if (tag.ReportChanges(raw, readAt)) return store();
  // Unchanged, or refused: either way the mirrors may hold raw only while
  // the tag does.
  return tag.HoldsReportedRaw(raw);
}

CDeviceWorker::CDeviceWorker(CIODEVLIST* devList, CDEVICE* device) : m_pDevList(devList), m_pDevice(device) {}

CDeviceWorker::~CDeviceWorker() {
  // A derived worker stops its thread in its own destructor; this is the
  // last guard for one that did not.
  Stop("~CDeviceWorker wait fail");
}

void CDeviceWorker::Start() {
  if (m_thread.joinable()) return;
  // Cleared before the thread exists, so Stop's wait cannot see the flag from an earlier run; Run
  // sets it again once Execute returns.
  m_bFinished = false;
  m_thread = std::thread([this] { Run(); });
}

void CDeviceWorker::Terminate() {
  {
    // The flag is set under the pause mutex, so a Pause that has just checked its predicate cannot
    // miss the notify below.
    std::lock_guard lock(m_pauseMutex);
    m_bTerminated = true;
  }
  m_pauseWake.notify_all();
}

void CDeviceWorker::Pause(std::chrono::milliseconds time) {
  std::unique_lock lock(m_pauseMutex);
  m_pauseWake.wait_for(lock, time, [this] { return m_bTerminated.load(); });
}

void CDeviceWorker::Run() {
  Execute();
  m_bFinished = true;
}

void CDeviceWorker::Stop(const std::string& waitFailText, const WorkerStopPolicy& policy) {
  // A thread that never started or was already joined makes this a no-op, so both the derived and
  // the base destructor may call it.
  if (!m_thread.joinable()) return;
  Terminate();
  // Terminate alone only cuts a Pause short; this wake releases a thread blocked in Execute's
  // event wait.
  if (m_pDevice != nullptr) m_pDevice->WakeWorker();
  WaitForWorkerEnd([this] { return IsFinished(); }, waitFailText, policy);
  m_thread.join();
}

void CDeviceWorker::PushMessage(ActiveTagMessage message, uint32_t protocolWord) {
  if (m_pDevice != nullptr) m_pDevice->m_nProtocolVer = protocolWord;
  auto entry = std::make_unique<QueuedMessage>();
  entry->message = std::move(message);
  entry->protocolWord = protocolWord;
  m_queue.push_back(std::move(entry));
  // At most one entry goes per push: with the cap at 256, the 257th entry removes the one at index
  // 1. The head stays, because it may be in work through PeekFirst's pointer, which the unique_ptr
  // keeps valid.
  if (m_queue.size() > kQueueCap) m_queue.erase(m_queue.begin() + 1);
}

CDeviceWorker::QueuedMessage* CDeviceWorker::PeekFirst() { return m_queue.empty() ? nullptr : m_queue.front().get(); }

void CDeviceWorker::PopFirst() {
  if (!m_queue.empty()) m_queue.pop_front();
}

// ---------------------------------------------------------------------------
// CHeartbeatWorker

CHeartbeatWorker::CHeartbeatWorker(CIODEVLIST* devList, CDEVICE* device, EntryRelease release)
    : CDeviceWorker(devList, device), m_release(release) {}

bool CHeartbeatWorker::IsStopping() const { return m_pDevList != nullptr && m_pDevList->m_bStopping.load() != 0; }

void CHeartbeatWorker::Execute() {
  CDEVICE& device = *m_pDevice;
  platform::Event& event = device.GetMessageEvent();
  while (!IsTerminated()) {
    // Until the device is configured the worker only polls every 500 ms, so it neither supervises
    // a heartbeat nor runs any message.
    if (device.m_bConfigured.load() == 0) {
      Pause(kConfiguredPoll);
      continue;
    }
    const int heartbeat = device.m_nHeartbeat.load();
    // A period of 0 or less turns supervision off: a 30 s wait that times out simply loops.
    if (heartbeat <= 0) {
      if (!event.Wait(kIdleWait)) continue;
      if (IsStopping() || IsTerminated()) return;
    } else {
      // The event is reset only after the queue has drained empty, so a timeout means a whole
      // period passed with nothing queued.
      if (!event.Wait(std::chrono::seconds(heartbeat))) {
        OnHeartbeatLost();
        continue;
      }
      if (IsStopping() || IsTerminated()) return;
      if (device.m_bOnline.load() == 0) OnWokenOffline();
    }
    // An inactive device ends the thread even when messages are still queued.
    if (device.m_bActive.load() == 0) return;

    while (!IsTerminated()) {
      QueuedMessage* entry;
      {
        std::lock_guard lock(device.GetQueueMutex());
        // Only the peek is locked; RunEntry runs unlocked so the dispatcher can keep queueing.
        entry = PeekFirst();
      }
      if (entry == nullptr) break;
      // The entry stays at the head (and valid) while in work.
      const bool leave = !RunEntry(*entry) || IsTerminated();
      // An entry that ends the thread is removed at once; otherwise kBeforePause removes it now,
      // and kAfterPause keeps it counted toward the cap through the 30 ms pause.
      if (leave || m_release == EntryRelease::kBeforePause) {
        std::lock_guard lock(device.GetQueueMutex());
        PopFirst();
      }
      if (leave) return;
      Pause(kMessagePause);
      if (m_release == EntryRelease::kAfterPause) {
        std::lock_guard lock(device.GetQueueMutex());
        PopFirst();
      }
    }
    std::lock_guard lock(device.GetQueueMutex());
    // The count is checked under the queue mutex, so a message queued after the inner loop ended
    // keeps the event set and is not missed.
    if (QueuedCount() == 0) event.Reset();
  }
}

void CHeartbeatWorker::OnWokenOffline() {
  bool queued;
  {
    std::lock_guard lock(m_pDevice->GetQueueMutex());
    queued = PeekFirst() != nullptr;
  }
  // If an entry is queued, its read time marks the return in RunEntry; if none is, the return is
  // stamped now.
  if (queued)
    m_bReturnByNextEntry = true;
  else
    MarkBackOnline(LearnedNow());
}

void CHeartbeatWorker::SyncHeartbeatTimeout() {
  if (IsTerminated()) return;
  // The main thread runs this later, so the terminated check is repeated there.
  platform::RunOnMainThread([this] {
    if (!IsTerminated()) m_pDevice->OnHeartbeatTimeout(1);
  });
}

// ---------------------------------------------------------------------------
// CSeriesWorker

namespace {

// A "DAC?" framing: its heartbeat carries no channels, its status only the
// changed ones.
bool IsDacFraming(const TAG_OPC_WORK& work) { return work.VexoType != 0 && work.VexoType != 1; }

}  // namespace

CSeriesWorker::CSeriesWorker(CIODEVLIST* devList, CDEVICE* device, const std::atomic<int>& debugSwitch)
    : CHeartbeatWorker(devList, device, EntryRelease::kAfterPause), m_debugSwitch(debugSwitch) {}

void CSeriesWorker::Trace(const std::string& text) const {
  if (m_debugSwitch.load() != 0) CLog::ShowLog(text, 0);
}

void CSeriesWorker::LogSystem(const std::string& text) {
  if (gEnableSystemLog.load() != 0) CLog::ShowLog(text, 0);
}

void CSeriesWorker::OnHeartbeatLost() {
  CDEVICE& device = *m_pDevice;
  // Only an online device reacts, so periods lost while offline do not repeat the drop.
  if (device.m_bOnline.load() == 0) return;
  Trace(StringFormat("Heartbeat timeout:Device(%s)", device.GetName().c_str()));
  SyncHeartbeatTimeout();
  SetDeviceOffline();
}

bool CSeriesWorker::ReadWork(const QueuedMessage& entry, TAG_OPC_WORK& work) {
  const uint32_t protocol = entry.protocolWord;
  // Words at or above PROTOCOL_DAC read as version 2 and PROTOCOL_FF as 1; any other word,
  // PROTOCOL_PLAIN included, reads as 0.
  const int version = protocol >= PROTOCOL_DAC ? 2 : protocol == PROTOCOL_FF ? 1 : 0;
  const ActiveTagMessage& message = entry.message;
  if (ParseWorkHeader(&work, version, message.data(), message.size()) != 0) return true;
  CLog::ShowLog(StringFormat("Device(%s:%s) sent a message too short for its header; it is dropped",
                             m_pDevice->GetName().c_str(), m_pDevice->GetConnStr().c_str()),
                1);
  return false;
}

void CSeriesWorker::ApplyMessage(const TAG_OPC_WORK& work, uint8_t msgType) {
  // Plain and 0xFF framings (VexoType 0 or 1) send every kind, heartbeat included, to the channel
  // block.
  if (!IsDacFraming(work))
    ProcessChannelMessage(work, msgType);
  else if (msgType == kMsgUpdateStatus)
    ApplyStatusChange(work);
  else if (msgType != kMsgHeartbeat)
    ProcessChannelMessage(work, msgType);
}

void CSeriesWorker::CheckMessageSource(const TAG_OPC_WORK& work) {
  Trace("Check IP Change");
  CheckPeerAddress(work);
}

void CSeriesWorker::MarkBackOnline(LearnedAt when) { SetDeviceOnline(when); }

bool CSeriesWorker::RunEntry(const QueuedMessage& entry) {
  CDEVICE& device = *m_pDevice;
  // Taken first, so the mark is cleared whether or not the message can be read.
  const bool wokenReturn = TakeReturnByNextEntry();
  TAG_OPC_WORK work;
  if (!ReadWork(entry, work)) {
    // Even an unreadable message that woke the worker shows the device is back, so it marks the
    // return at its read time; returning true keeps the thread running.
    if (wokenReturn && device.m_bOnline.load() == 0) SetDeviceOnline(entry.message.readAt);
    return true;
  }
  work.readAt = entry.message.readAt;
  CheckMessageSource(work);
  // Kinds outside kMsgPowerOn..kMsgUpdateSystem are neither logged nor applied, but they can still
  // mark a woken return.
  const bool known = work.MsgType >= kMsgPowerOn && work.MsgType <= kMsgUpdateSystem;
  // The device is back since the frame that said so reached the server, on
  // the clock that frame tells: its time is taken before the return is
  // stamped (a device whose clock was set while it was away returns on
  // the new clock, not on the old one run on).
  if ((known || wokenReturn) && device.m_bOnline.load() == 0) {
    if (known) device.TakeMessageTimeAhead(work.MsgType, WorkTimeToSystemTime(work.Date_Time), work.readAt);
    SetDeviceOnline(work.readAt);
  }
  {
    std::lock_guard lock(device.GetProcessMutex());
    // An inactive device ends the thread; the time taken ahead is dropped before leaving.
    if (device.m_bActive.load() == 0) {
      device.DropMessageTimeAhead();
      return false;
    }
    if (known) {
      LogMessageKind(work.MsgType);
      ApplyMessage(work, work.MsgType);
      device.ConfirmReport();
    }
  }
  // Pairs with TakeMessageTimeAhead and runs on every path past the header, whether or not a time
  // was taken.
  device.DropMessageTimeAhead();
  if (gTestMode.load() != 0 && work.MsgType == kMsgUpdateStatus && m_pDevList != nullptr) m_pDevList->CountMessage();
  return true;
}

void CSeriesWorker::LogMessageKind(uint8_t msgType) const {
  const std::string name = m_pDevice->GetName();
  const std::string address = m_pDevice->GetConnStr();
  // Heartbeats and status updates are logged only while the system log is on; the other three
  // kinds are always logged.
  switch (msgType) {
    case kMsgPowerOn:
      CLog::ShowLog(StringFormat("Received 'PowerOn' message from %s(%s).", name.c_str(), address.c_str()));
      break;
    case kMsgHeartbeat:
      LogSystem(StringFormat("(%s)Received 'Heartbeat' message from %s.", address.c_str(), name.c_str()));
      break;
    case kMsgUpdateConfig:
      CLog::ShowLog(
          StringFormat("(%s)Received 'Update configuration' message from %s.", address.c_str(), name.c_str()));
      break;
    case kMsgUpdateStatus:
      LogSystem(StringFormat("(%s)Received 'Update Status' message from %s.", address.c_str(), name.c_str()));
      break;
    case kMsgUpdateSystem:
      CLog::ShowLog(StringFormat("Received 'Update System' message from %s(%s).", name.c_str(), address.c_str()));
      break;
    default:
      break;
  }
}

std::shared_ptr<CTAG> CSeriesWorker::FindTagByNumber(CNODE& node, int number) {
  // The number is cut to 16 bits, the width CreateChannelTag stores in m_nTagID; 9000 compares
  // unchanged.
  const auto id = static_cast<int16_t>(number);
  for (auto& tag : node.GetTags())
    if (tag->m_nTagID == id) return tag;
  return nullptr;
}

void CSeriesWorker::CheckPeerAddress(const TAG_OPC_WORK& work) {
  CDEVICE& device = *m_pDevice;
  const std::string address = SourceAddressText(work.dwSrcIP);
  if (address == device.GetConnStr()) return;
  device.SetConnStr(address);
  {
    // Under the reconnect mutex, the plug-in device is removed and re-created so that it uses the
    // new address.
    std::lock_guard lock(device.GetReconnectMutex());
    device.DisconnectAndRemove();
    device.CreatePluginDevice();
  }
  if (m_pDevList == nullptr) return;
  m_pDevList->RebuildConnectionNames();
  m_pDevList->SetTreeChanged();
}

FILETIME CSeriesWorker::MessageTime(const TAG_OPC_WORK& work, uint8_t msgType, int& bias) {
  SYSTEMTIME time = WorkTimeToSystemTime(work.Date_Time);
  bias = 0;
  m_pDevice->GetDeviceTimeWithZone(msgType, &time, &bias, work.readAt);
  FILETIME stamp{0, 0};
  // A time the platform cannot convert yields the server's current time.
  if (!platform::SystemTimeToFileTime(time, stamp)) stamp = platform::GetSystemTimeAsFileTime();
  return stamp;
}

CTAG* CSeriesWorker::CreateChannelTag(CNODE& parent, int index, int tagNumber, const char* channelName,
                                      const char* modeName, int accessRight, int chIOIndex, int dataType, int slot) {
  CDEVICE& device = *m_pDevice;
  COPCItemMap* itemMap = m_pDevList != nullptr ? m_pDevList->GetItemMap() : nullptr;
  CTAG* tag = CTAG::Create(&parent, &device, dataType, itemMap);
  tag->m_nSlotNo = slot;
  // The index is padded to at least two digits: channel name "DI" with index 3 gives "DI-03", and
  // index 123 gives "DI-123".
  if (!tag->CreateOpcItem(StringFormat("%s-%.2d", channelName, index), StringFormat("%s-%.2d", modeName, index),
                          "Unknown", accessRight, index, chIOIndex, tagNumber)) {
    // The tag that could not get its OPC item is removed from parent again.
    parent.DeleteTagItem(tag);
    CLog::ShowLog(StringFormat("Total tags surpassed.(%s:%s)", device.GetName().c_str(), device.GetConnStr().c_str()));
    return nullptr;
  }
  tag->m_nTagID = static_cast<int16_t>(tagNumber);
  return tag;
}

bool CSeriesWorker::TakeHeartbeatPeriod(const TAG_OPC_WORK& work, uint32_t protocol) {
  int period = 0;
  // Interval 0 leaves the period at 0, which Execute treats as no supervision.
  if (work.SubType != 0) {
    int unit = 1;
    if (protocol >= PROTOCOL_DAC) {
      int16_t asked = 0;
      // A failed unit query returns before m_nHeartbeat is written, so the old period stays.
      if (!m_pDevice->GetHeartbeatTimeUnit(&asked, 0)) return false;
      unit = asked;
    }
    period = HeartbeatSeconds(work.SubType, unit, gHeartbeatTolerance.load());
  }
  m_pDevice->m_nHeartbeat = period;
  return true;
}

void CSeriesWorker::ConfirmTagsCreated() {
  CDEVICE& device = *m_pDevice;
  const bool ok = device.SetCreateTagOK(0);
  // The row is saved whether or not SetCreateTagOK succeeded.
  SyncSaveDevice();
  if (!ok) {
    OnConnectFail();
  } else {
    CLog::ShowLog(
        StringFormat("Device(%s:%s) set CreateTag OK.", device.GetName().c_str(), device.GetConnStr().c_str()));
  }
}

void CSeriesWorker::OnConnectFail() {
  // The drop is posted to the main thread first, then the message's connection is released, and
  // last the device is marked offline from this thread.
  SyncDropConnection();
  ReleaseMessageConnection();
  SetDeviceOffline();
}

void CSeriesWorker::SyncSaveDevice() {
  if (IsTerminated()) return;
  platform::RunOnMainThread([this] {
    if (!IsTerminated()) m_pDevice->SaveDeviceToDb();
  });
}

void CSeriesWorker::SyncDropConnection() {
  if (IsTerminated()) return;
  platform::RunOnMainThread([this] {
    if (!IsTerminated()) m_pDevice->OnHeartbeatTimeout(0);
  });
}

void CSeriesWorker::SetDeviceOnline(LearnedAt when) { m_pDevice->SetOnline(1, 1, 1, when); }

void CSeriesWorker::SetDeviceOffline() { m_pDevice->SetOnline(0, 1, 1, LearnedNow()); }
