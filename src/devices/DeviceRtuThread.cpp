#include "devices/DeviceRtuThread.h"

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "devices/DeviceRtu.h"
#include "devices/IODevList.h"
#include "devices/RtuDevList.h"
#include "nametag/RtuDispatch.h"
#include "platform/MainThread.h"

COBJDEVRTUThread::COBJDEVRTUThread(CIODEVLIST* devList, CDEVICERTU* device) : CDeviceWorker(devList, device) {}

COBJDEVRTUThread::~COBJDEVRTUThread() { Stop("~CDEVICERTU wait fail"); }

CDEVICERTU* COBJDEVRTUThread::Device() const { return static_cast<CDEVICERTU*>(m_pDevice); }

bool COBJDEVRTUThread::IsStopping() const { return m_pDevList != nullptr && m_pDevList->m_bStopping.load() != 0; }

void COBJDEVRTUThread::Execute() {
  RunLoop();
  // Nothing answers this device's requests any more: they fail now rather
  // than at their time-out.
  Device()->GetRtuState().CancelRequests();
}

void COBJDEVRTUThread::RunLoop() {
  CDEVICERTU& device = *Device();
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
        if (IsTerminated()) return;
        // Every period without a frame drops the connections again, whether
        // the device was still online or not.
        if (device.m_bConfigured.load() != 0) {
          if (gEnableSystemLog.load() != 0)
            CLog::ShowLog(StringFormat("Heartbeat timeout:Device(%s)", device.GetName().c_str()), 0);
          SyncHeartbeatTimeout();
          SyncSetOffline();
        }
        continue;
      }
      if (IsStopping() || IsTerminated()) return;
      if (device.m_bOnline.load() == 0) SyncSetOnline();
    }
    if (IsStopping() || IsTerminated() || device.m_bActive.load() == 0) return;

    while (!IsTerminated()) {
      QueuedMessage* entry;
      {
        std::lock_guard lock(device.GetQueueMutex());
        entry = PeekFirst();
      }
      if (entry == nullptr) break;
      const bool goOn = RunFrame(entry->message);
      {
        std::lock_guard lock(device.GetQueueMutex());
        PopFirst();
      }
      if (!goOn || IsTerminated()) return;
      Pause(kMessagePause);
    }
    std::lock_guard lock(device.GetQueueMutex());
    if (QueuedCount() == 0) event.Reset();
  }
}

bool COBJDEVRTUThread::RunFrame(const ActiveTagMessage& frame) {
  CDEVICERTU& device = *Device();
  std::lock_guard lock(device.GetProcessMutex());
  if (device.m_bActive.load() == 0) return false;
  CSOCKETMSG* connection = m_pDevList != nullptr ? m_pDevList->FindSocketByDevice(&device) : nullptr;
  CRtuDevListView view(m_pDevList, connection, device.GetSender());
  RTU_PROTOCOL::ExecuteRtuCommand(&view, &device, device.GetSender(), frame.data(), static_cast<int>(frame.size()));
  return true;
}

void COBJDEVRTUThread::SyncHeartbeatTimeout() {
  if (IsTerminated()) return;
  platform::RunOnMainThread([this] {
    if (!IsTerminated()) Device()->OnHeartbeatTimeout(1);
  });
}

void COBJDEVRTUThread::SyncSetOnline() {
  if (IsTerminated()) return;
  platform::RunOnMainThread([this] {
    if (!IsTerminated()) Device()->CDEVICE::SetOnline(1, 1, 1);
  });
}

void COBJDEVRTUThread::SyncSetOffline() {
  if (IsTerminated()) return;
  platform::RunOnMainThread([this] {
    if (!IsTerminated()) Device()->CDEVICE::SetOnline(0, 1, 1);
  });
}
