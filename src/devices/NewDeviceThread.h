#pragma once

// The new-device worker: one thread, owned by the device list, that takes
// the messages of devices not yet in the tree. Only a configuration message
// ('Update configuration') can make a device; every other message is
// dropped unread. From a configuration message it builds the whole device:
// the device object through the list's factory, its plug-in connection, its
// clock, heartbeat supervision and name, one tag per enabled channel and the
// connection tag, the link with its gateway slave connection; then it marks
// the tree changed. One device is built at a time.
//
// Devices of the active-tag series and modular controllers are built here.
// Slot-series devices are refused with a log line: this version does not
// build them.
//
// The queue is guarded by the device list's queue mutex; the thread wakes on
// the list's new-device event and ends only through its stop flag.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "activetag/IActiveTagDispatcher.h"
#include "devices/WorkerStop.h"
#include "devplugin.h"

class CDEVICE;
class CIODEVLIST;
class CNODE;
class CSOCKETMSG;
class CTAG;

class COBJDEVLSTThread {
 public:
  // Messages that may wait; beyond that the oldest one not in work goes.
  static constexpr size_t kQueueCap = 256;
  // Port of the plug-in connection of a device reached directly.
  static constexpr int kModbusPort = 502;

  struct MSG {
    CSOCKETMSG* connection = nullptr;  // not owned; may be gone once cancelled
    int kind = 0;
    uint32_t protocolWord = 0;
    ActiveTagMessage message;
    // The connection closed while the entry was waiting or in work.
    std::atomic<bool> cancelled{false};
  };

  // Created idle; Start runs the thread.
  explicit COBJDEVLSTThread(CIODEVLIST* devList);
  // Stops the thread when it still runs and frees every queued entry.
  ~COBJDEVLSTThread();
  COBJDEVLSTThread(const COBJDEVLSTThread&) = delete;
  COBJDEVLSTThread& operator=(const COBJDEVLSTThread&) = delete;

  void Start();
  void Terminate();
  bool IsTerminated() const { return m_bTerminated.load(); }
  bool IsFinished() const { return m_bFinished.load(); }
  // Terminate, wake, wait for the end (see WaitForWorkerEnd) and join.
  void Stop(const std::string& waitFailText, const WorkerStopPolicy& policy = WorkerStopPolicy());

  // Appends an entry; the caller holds the list's queue mutex and sets its
  // new-device event afterwards.
  void QueueNewDeviceMsg(ActiveTagMessage message, CSOCKETMSG* connection, int kind, uint32_t protocolWord);
  // Drops the entries of a closing connection (the one in work is only
  // marked cancelled). Takes the list's queue mutex.
  void DisconnectAndRemoveCmd(CSOCKETMSG* connection);
  // Entries waiting (with the one in work). Takes the list's queue mutex.
  size_t QueuedCount();

  // The message type byte (by framing kind) is 3.
  static bool IsConfigMessage(const ActiveTagMessage& message, int kind);
  // No listed device but the given one has exactly this name.
  bool IsNameFree(const std::string& name, const CDEVICE* device);

 private:
  // What a creation path is given.
  struct CreateArgs;

  void Run();
  void Execute();
  void ProcessNewDeviceMsg(MSG& entry);
  void AddGenericDevice(const CreateArgs& args);
  // The modular controller (NewDeviceMirra.cpp).
  void AddMirraDevice(const CreateArgs& args);
  // The steps after the device object, up to the finish; false when the
  // device had to be removed.
  bool BuildGenericDevice(const CreateArgs& args, bool useGateway);
  // A device of a series this version does not build: the message is
  // dropped with a log line.
  void RefuseDevice(const CreateArgs& args, const char* what);

  // The device in work is still in the list: another thread (the
  // dispatcher, a command) may drop it while it is built.
  bool StillListed();
  // Binds the device to the message's connection unless that connection
  // has closed meanwhile.
  void BindConnection(const CreateArgs& args);
  // The device's name from the plug-in, or a counter name; false when the
  // plug-in does not answer.
  bool NameDevice(uint16_t productId);
  CTAG* CreateChannelTag(CNODE* node, int nameIndex, int tagId, const std::string& channelName,
                         const std::string& description, int accessRight, int chIOIndex, int dataType, int slot);
  // Initial value, type and quality of a channel tag just made.
  void InitChannelTag(CTAG& tag, const DEV_CHTYPEINFO& info, uint8_t channelType, uint32_t raw, int bias,
                      const FILETIME& time, uint32_t protocolWord);
  void CreateConnectionTag(const FILETIME& time);
  // Ends the device's plug-in session when this worker opened it.
  void ReleasePlugin();
  void RemoveFailedDevice();
  void SetDeviceOnline();
  void SetDeviceOffline();
  void SyncSaveDevice();
  void SyncDropConnection();
  // Pauses after an entry; a stop ends the pause at once.
  void Pause(std::chrono::milliseconds time);

  CIODEVLIST* m_pDevList;
  std::deque<std::unique_ptr<MSG>> m_queue;
  // The device being built; null between messages.
  std::shared_ptr<CDEVICE> m_pDevice;
  // The device's plug-in handle was connected by this worker.
  bool m_bPluginConnected = false;
  std::atomic<bool> m_bTerminated{false};
  std::atomic<bool> m_bFinished{true};
  std::mutex m_pauseMutex;
  std::condition_variable m_pauseWake;
  std::thread m_thread;
};
