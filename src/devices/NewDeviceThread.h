#pragma once

// The new-device worker, owned by the device list: it takes the messages of
// devices not yet in the tree. Only a configuration message ('Update
// configuration') can make a device; every other message is dropped unread.
// From a configuration message it builds the whole device: the device object
// through the list's factory, its plug-in connection, its clock, heartbeat
// supervision and name, one tag per enabled channel and the connection tag,
// the link with its gateway slave connection; then it marks the tree changed.
//
// A small set of builder threads builds devices side by side: a cellular
// unit takes some seventy Modbus requests through the gateway, paced by its
// slave connection, so one device after the other would keep a fleet
// waiting for minutes. The queue stays in arrival order; a builder takes the
// oldest entry it may, and never one whose device (MAC) another builder has
// in work, so that a device's messages are taken in order and each gateway
// slave connection serves one build at a time.
//
// Devices of the active-tag series, the slot series and modular controllers
// are built here.
//
// Only configuration messages wait here: the dispatcher drops every other
// message of an unknown device before it reaches the queue, and a newer
// configuration message of a MAC that already waits takes the older one's
// place. What is given up is counted and logged once a minute.
//
// A cellular unit's configuration may come before its registration on the
// gateway slave port (two connections race): such a configuration waits in
// the queue until a slave connection of its MAC is known (the gateway tells,
// NotifySlaveConnected) or "Socket Timeout" has passed, when one last look
// for the connection decides whether it is built or dropped with a log line.
// A dropped one's active-tag connection is closed: the unit had it
// acknowledged and sends it again only once it has connected anew.
//
// The queue is guarded by the device list's queue mutex; the builders wake
// on the list's new-device event and end only through the stop flag.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activetag/IActiveTagDispatcher.h"
#include "devices/WorkerStop.h"
#include "devplugin.h"
#include "platform/CountReport.h"

class CDEVICE;
class CIODEVLIST;
class CNODE;
class CSOCKETMSG;
class CTAG;
class DEV_OPCSLOTPARDO;
struct TAG_OPC_WORK;

class COBJDEVLSTThread {
 public:
  using Clock = std::chrono::steady_clock;

  // Configuration messages that may wait, one per device; beyond that the
  // oldest one not in work goes. A site commissioned at once (or a server
  // that lost OPC.mdb) has its devices all connect within a second.
  static constexpr size_t kQueueCap = 4096;
  // Devices built at the same time. A cellular unit's build is mostly
  // waiting for its answers through the gateway: 16 builders make a fleet
  // of 200 units in about half a minute on a local network, while the main
  // thread, which carries every request through the gateway, stays idle most
  // of the time.
  static constexpr size_t kBuilders = 16;
  // How often an idle builder looks whether a report of dropped messages is
  // due.
  static constexpr std::chrono::seconds kReportCheck{5};

  // What the intake gave up on, counted for the report.
  enum Drop : size_t {
    DROP_NOT_CONFIG = 0,  // a message of an unknown device that cannot make it
    DROP_REPLACED = 1,    // a waiting configuration message a newer one of its MAC replaced
    DROP_QUEUE_FULL = 2,  // a waiting configuration message of another device, queue full
    DROP_KINDS = 3,
  };
  using DropCounts = TCountReport<DROP_KINDS>::Counts;

  enum class QueueResult { kQueued, kReplaced, kQueuedOverCap, kRefused };
  // Port of the plug-in connection of a device reached directly.
  static constexpr int kModbusPort = 502;

  struct MSG {
    CSOCKETMSG* connection = nullptr;  // not owned; may be gone once cancelled
    int kind = 0;
    uint32_t protocolWord = 0;
    ActiveTagMessage message;
    // The sender's MAC as a number (-1 when the message is too short for it).
    int64_t macKey = -1;
    // The connection closed while the entry was waiting or in work.
    std::atomic<bool> cancelled{false};
    // A builder has it; while it does, only the builder touches the entry
    // (and the cancelled mark). Under the queue mutex.
    bool inWork = false;
    // Its gateway slave connection is not known yet: it waits for it until
    // slaveDeadline. Under the queue mutex.
    bool waitsForSlave = false;
    Clock::time_point slaveDeadline{};
  };

  // Created idle; Start runs the builders.
  explicit COBJDEVLSTThread(CIODEVLIST* devList);
  // Stops the builders when they still run and frees every queued entry.
  ~COBJDEVLSTThread();
  COBJDEVLSTThread(const COBJDEVLSTThread&) = delete;
  COBJDEVLSTThread& operator=(const COBJDEVLSTThread&) = delete;

  void Start();
  void Terminate();
  bool IsTerminated() const { return m_bTerminated.load(); }
  // Every builder has ended.
  bool IsFinished() const { return m_nRunning.load() == 0; }
  // Terminate, wake, wait for the end of every builder (see
  // WaitForWorkerEnd) and join them.
  void Stop(const std::string& waitFailText, const WorkerStopPolicy& policy = WorkerStopPolicy());

  // Takes a configuration message; the caller holds the list's queue mutex
  // and sets its new-device event afterwards. A waiting (not in work) entry
  // of the same MAC gets the newer message, connection and framing and keeps
  // its place; else the entry is appended, and beyond kQueueCap the oldest
  // one not in work is dropped. Any other message is refused and counted.
  // With waitForSlave the entry waits for its gateway slave connection, up
  // to "Socket Timeout".
  QueueResult QueueNewDeviceMsg(ActiveTagMessage message, CSOCKETMSG* connection, int kind, uint32_t protocolWord,
                                bool waitForSlave = false);
  // Counts a message the dispatcher dropped before the queue.
  void CountDropped(Drop what) { m_drops.Add(what); }
  // Logs the counts of dropped messages when a report is due (any thread).
  void ReportDrops(TCountReport<DROP_KINDS>::Clock::time_point now = TCountReport<DROP_KINDS>::Clock::now());
  // Everything dropped since the worker was made.
  DropCounts DroppedTotal() const { return m_drops.Total(); }
  // The report line of the counts.
  static std::string DropReportText(const DropCounts& counts);
  // Drops the entries of a closing connection (those in work are only
  // marked cancelled). Takes the list's queue mutex.
  void DisconnectAndRemoveCmd(CSOCKETMSG* connection);
  // Entries waiting and in work. Takes the list's queue mutex.
  size_t QueuedCount();
  // The connection and message of each entry not in work, oldest first (a
  // copy, for a look at the queue). Takes the list's queue mutex.
  std::vector<std::pair<CSOCKETMSG*, ActiveTagMessage>> WaitingMessages();
  // A configuration of the MAC waits for its gateway slave connection.
  // Takes the list's queue mutex.
  bool IsWaitingForSlave(const uint8_t mac[6]);
  // How long a configuration waits for its gateway slave connection: the
  // "Socket Timeout" setting.
  static std::chrono::milliseconds SlaveWait();

  // A gateway slave connection of the MAC is known now: its waiting
  // configuration goes to the builders. Any thread.
  void SlaveConnected(const uint8_t mac[6]);
  // Tells every new-device worker of the process (the gateway calls it when
  // a slave connection has learnt its MAC from its registration or probe).
  static void NotifySlaveConnected(const uint8_t mac[6]);

  // The message type byte (by framing kind) is 3.
  static bool IsConfigMessage(const ActiveTagMessage& message, int kind);
  // No listed device but the given one has exactly this name.
  bool IsNameFree(const std::string& name, const CDEVICE* device);

 private:
  // What a creation path is given.
  struct CreateArgs;
  // One builder's device: the one being built (null between messages) and
  // whether the builder connected its plug-in handle.
  struct DeviceInWork {
    std::shared_ptr<CDEVICE> device;
    bool pluginConnected = false;
  };

  // One builder's thread body.
  void Run();
  void Execute();
  // The oldest entry a builder may take now, marked in work: not in work,
  // not of a device in work, not waiting for its slave connection (unless
  // its time is up). Null when none; wait then tells how long the builder
  // may sleep. Under the queue mutex.
  MSG* TakeNext(Clock::time_point now, std::chrono::milliseconds& wait);
  // Builds from the entry a builder took; false when the builder must end.
  bool Build(MSG& entry);
  // A configuration whose slave connection did not come in time: one last
  // look (on the main thread); false, with a log line and the entry's
  // active-tag connection closed, when there is none.
  bool SlaveArrivedLate(const MSG& entry);
  void ProcessNewDeviceMsg(DeviceInWork& work, MSG& entry);
  void AddGenericDevice(DeviceInWork& work, const CreateArgs& args);
  // The modular controller (NewDeviceMirra.cpp).
  void AddMirraDevice(DeviceInWork& work, const CreateArgs& args);
  // The slot series: one group per expansion slot, slot 0's tags on the
  // device.
  void AddSlotDevice(DeviceInWork& work, const CreateArgs& args);
  bool BuildSlotDevice(DeviceInWork& work, const CreateArgs& args, const DEV_OPCSLOTPARDO& table);
  void BuildSlotGroupsAndTags(CDEVICE& device, const DEV_OPCSLOTPARDO& table, int bias, const FILETIME& time,
                              LearnedAt readAt);
  void UpdateSlotGroupQuality(CDEVICE& device, const FILETIME& at);
  // The steps after the device object, up to the finish; false when the
  // device had to be removed.
  bool BuildGenericDevice(DeviceInWork& work, const CreateArgs& args, bool useGateway);
  // The steps every creation path takes once the device holds its
  // configuration: good quality, online, the 'Add Device' line, its plug-in
  // device made and connected. False (with a line when the connection
  // fails) when the device cannot be built.
  bool OpenDevice(DeviceInWork& work, const std::string& connText);
  // The message's device time made UTC by the device's zone: the zone bias
  // and the time stamp of the first values (now when the time is invalid).
  void ReadMessageTime(CDEVICE& device, const TAG_OPC_WORK& work, int& bias, FILETIME& stamp);
  // The heartbeat supervision time from the message's interval (none for
  // 0); with askUnit the plug-in gives the interval's unit (false when it
  // does not answer), otherwise the unit is 1.
  bool SetHeartbeat(CDEVICE& device, const TAG_OPC_WORK& work, bool askUnit);
  // The closing steps of every creation path, once the tags are made and
  // the configuration mutex is free: through the gateway the plug-in is told
  // the tags are made (a refusal removes the device) and the gateway slave
  // connection of the MAC, looked up on the main thread, is linked; then the
  // device is configured and active, saved (through the gateway only), the
  // name lists are rebuilt and the plug-in session ends. False when the
  // device was dropped meanwhile or had to be removed.
  bool FinishDevice(DeviceInWork& work, const CreateArgs& args, bool useGateway, const std::string& connText);
  // A device of a series this version does not build: the message is
  // dropped with a log line.
  void RefuseDevice(const CreateArgs& args, const char* what);

  // The device in work is still in the list: another thread (the
  // dispatcher, a command) may drop it while it is built.
  bool StillListed(const DeviceInWork& work);
  // Binds the device to the message's connection unless that connection
  // has closed meanwhile.
  void BindConnection(DeviceInWork& work, const CreateArgs& args);
  // The device's name from the plug-in, or a counter name; false when the
  // plug-in does not answer.
  bool NameDevice(DeviceInWork& work, uint16_t productId);
  CTAG* CreateChannelTag(CNODE* node, int nameIndex, int tagId, const std::string& channelName,
                         const std::string& description, int accessRight, int chIOIndex, int dataType, int slot);
  // Initial value, type and quality of a channel tag just made; readAt:
  // when the server read the message the value comes from. False when the
  // tag kept a newer word (a client's write reached the item first).
  bool InitChannelTag(CDEVICE& device, CTAG& tag, const DEV_CHTYPEINFO& info, uint8_t channelType, uint32_t raw,
                      int bias, const FILETIME& time, LearnedAt readAt, uint32_t protocolWord);
  void CreateConnectionTag(CDEVICE& device, const FILETIME& time);
  // Ends the device's plug-in session when this builder opened it.
  void ReleasePlugin(DeviceInWork& work);
  void RemoveFailedDevice(DeviceInWork& work);
  void SetDeviceOnline(DeviceInWork& work);
  void SetDeviceOffline(DeviceInWork& work);
  void SyncSaveDevice(DeviceInWork& work);
  void SyncDropConnection(DeviceInWork& work);
  // Pauses after an entry; a stop ends the pause at once.
  void Pause(std::chrono::milliseconds time);

  CIODEVLIST* m_pDevList;
  // Arrival order; entries in work stay in place until their build ends.
  std::deque<std::unique_ptr<MSG>> m_queue;
  TCountReport<DROP_KINDS> m_drops;
  // Naming looks at the other devices' names and then sets its own: one
  // builder at a time, so that two devices never take the same name.
  std::mutex m_namingMutex;
  std::atomic<bool> m_bTerminated{false};
  std::atomic<size_t> m_nRunning{0};
  std::mutex m_pauseMutex;
  std::condition_variable m_pauseWake;
  std::vector<std::thread> m_threads;
};
