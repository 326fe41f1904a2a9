#pragma once

// The worker of one name-tag device (CDEVICERTU), on the shared wait loop.
// It supervises the device's heartbeat: a wake-up marks it online (the frame
// that woke it does, with its own time), and every period without frames
// drops its connections and marks it offline again, whether it was still
// online or not; both state changes go through the main thread. It runs the
// frames queued on it, one at a time under the device's process mutex,
// through the protocol's dispatch; a frame leaves the queue before the pause
// that follows it. It never waits for a request's acknowledgement: those are
// handed over and it goes on.

#include "devices/DeviceWorker.h"

class CDEVICERTU;

class COBJDEVRTUThread : public CHeartbeatWorker {
 public:
  COBJDEVRTUThread(CIODEVLIST* devList, CDEVICERTU* device);
  ~COBJDEVRTUThread() override;

 protected:
  void Execute() override;
  // Runs one frame; false when the thread is to end.
  bool RunEntry(const QueuedMessage& entry) override;
  void OnHeartbeatLost() override;
  // The device goes online with the frame that woke the worker (RunEntry):
  // stamped with the frame's time once the frame stores it, at the frame's
  // arrival on the device's clock when it carries none; now when none is
  // queued.
  void OnWokenOffline() override;

 private:
  // On the main thread: sets the device online at when / offline now.
  void SyncSetOnline(LearnedAt when);
  void SyncSetOffline();

  CDEVICERTU* Device() const;

  // The worker was woken while the device was offline: the next frame
  // marks it back. Worker thread only.
  bool m_bReturnByNextEntry = false;
};
