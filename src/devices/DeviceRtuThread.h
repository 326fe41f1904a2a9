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
  // The device goes online (a return without a frame that says when).
  void MarkBackOnline(LearnedAt when) override;

 private:
  // On the main thread: sets the device online at when / offline now.
  void SyncSetOnline(LearnedAt when);
  void SyncSetOffline();

  CDEVICERTU* Device() const;
};
