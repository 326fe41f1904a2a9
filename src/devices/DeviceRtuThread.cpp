#include "devices/DeviceRtuThread.h"

#include <utility>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "devices/DeviceRtu.h"
#include "devices/IODevList.h"
#include "devices/RtuDevList.h"
#include "nametag/RtuDispatch.h"
#include "platform/MainThread.h"

COBJDEVRTUThread::COBJDEVRTUThread(CIODEVLIST* devList, CDEVICERTU* device)
    : CHeartbeatWorker(devList, device, EntryRelease::kBeforePause) {}

COBJDEVRTUThread::~COBJDEVRTUThread() { Stop("~CDEVICERTU wait fail"); }

CDEVICERTU* COBJDEVRTUThread::Device() const { return static_cast<CDEVICERTU*>(m_pDevice); }

void COBJDEVRTUThread::Execute() {
  CHeartbeatWorker::Execute();
  // Nothing answers this device's requests any more: they fail now rather
  // than at their time-out.
  Device()->GetRtuState().CancelRequests();
}

void COBJDEVRTUThread::OnHeartbeatLost() {
  if (IsTerminated()) return;
  CDEVICERTU& device = *Device();
  // Every period without a frame drops the connections again, whether the
  // device was still online or not.
  if (device.m_bConfigured.load() == 0) return;
  if (gEnableSystemLog.load() != 0)
    CLog::ShowLog(StringFormat("Heartbeat timeout:Device(%s)", device.GetName().c_str()), 0);
  SyncHeartbeatTimeout();
  SyncSetOffline();
}

void COBJDEVRTUThread::MarkBackOnline(LearnedAt when) { SyncSetOnline(when); }

bool COBJDEVRTUThread::RunEntry(const QueuedMessage& entry) {
  CDEVICERTU& device = *Device();
  const ActiveTagMessage& frame = entry.message;
  const bool returning = TakeReturnByNextEntry() && device.m_bOnline.load() == 0;
  {
    std::lock_guard lock(device.GetProcessMutex());
    if (device.m_bActive.load() == 0) return false;
    // The device is back with this frame, on the clock it tells: the
    // return is stamped once the frame stores its time, before its values
    // (a device whose clock was set while it was away returns on the new
    // clock, not on the old one run on).
    if (returning) device.ReturnWithFrameTime(frame.readAt);
    CSOCKETMSG* connection = m_pDevList != nullptr ? m_pDevList->FindSocketByDevice(&device) : nullptr;
    CRtuDevListView view(m_pDevList, connection, device.GetSender());
    RTU_PROTOCOL::ExecuteRtuCommand(&view, &device, device.GetSender(), frame.data(), static_cast<int>(frame.size()),
                                    frame.readAt);
    device.ConfirmReport();
  }
  // A frame without a time: back at its arrival, on the device's clock.
  if (returning && device.DropReturnWithFrameTime()) SyncSetOnline(frame.readAt);
  return true;
}

void COBJDEVRTUThread::SyncSetOnline(LearnedAt when) {
  if (IsTerminated()) return;
  platform::RunOnMainThread([this, when] {
    if (!IsTerminated()) Device()->CDEVICE::SetOnline(1, 1, 1, when);
  });
}

void COBJDEVRTUThread::SyncSetOffline() {
  if (IsTerminated()) return;
  platform::RunOnMainThread([this] {
    if (!IsTerminated()) Device()->CDEVICE::SetOnline(0, 1, 1, LearnedNow());
  });
}
