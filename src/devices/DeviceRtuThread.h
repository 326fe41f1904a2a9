#pragma once

// The worker of one name-tag device (CDEVICERTU). It supervises the device's
// heartbeat (a wake-up marks it online, a period without frames drops its
// connections and marks it offline) and runs the frames queued on it, one at
// a time under the device's process mutex, through the protocol's dispatch.
// It never waits for a request's acknowledgement: those are handed over and
// it goes on.

#include <chrono>

#include "devices/DeviceWorker.h"

class CDEVICERTU;

class COBJDEVRTUThread : public CDeviceWorker {
 public:
  static constexpr std::chrono::milliseconds kConfiguredPoll{500};
  static constexpr std::chrono::milliseconds kIdleWait{30000};
  static constexpr std::chrono::milliseconds kMessagePause{30};

  COBJDEVRTUThread(CIODEVLIST* devList, CDEVICERTU* device);
  ~COBJDEVRTUThread() override;

 protected:
  void Execute() override;

 private:
  // The heartbeat supervision and the queue until the thread is to end.
  void RunLoop();
  // Runs one frame; false when the thread is to end.
  bool RunFrame(const ActiveTagMessage& frame);
  // On the main thread: drops the device's connections / sets it online or
  // offline.
  void SyncHeartbeatTimeout();
  void SyncSetOnline();
  void SyncSetOffline();

  CDEVICERTU* Device() const;
  bool IsStopping() const;
};
