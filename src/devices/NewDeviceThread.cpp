#include "devices/NewDeviceThread.h"
#include "devices/NewDeviceParts.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "activetag/ActiveTagFields.h"
#include "activetag/ChannelPayload.h"
#include "activetag/SocketMsg.h"
#include "devices/DeviceJolta.h"
#include "devices/DeviceSlotPardo.h"
#include "tree/Group.h"
#include "base/Globals.h"
#include "devices/IODevList.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "base/WireBytes.h"
#include "platform/MainThread.h"
#include "platform/TimeUtil.h"

using namespace new_device;

namespace {

// The new-device workers of the process, for the gateway's news of slave
// connections. A worker leaves before it is stopped, under the same lock the
// news is passed on under.
std::mutex gWorkersMutex;
std::vector<COBJDEVLSTThread*> gWorkers;

}  // namespace

COBJDEVLSTThread::COBJDEVLSTThread(CIODEVLIST* devList) : m_pDevList(devList) {
  std::lock_guard lock(gWorkersMutex);
  gWorkers.push_back(this);
}

COBJDEVLSTThread::~COBJDEVLSTThread() {
  {
    std::lock_guard lock(gWorkersMutex);
    gWorkers.erase(std::remove(gWorkers.begin(), gWorkers.end(), this), gWorkers.end());
  }
  Stop("~CIODEVLIST wait fail");
  std::lock_guard lock(m_pDevList->GetQueueMutex());
  m_queue.clear();
}

void COBJDEVLSTThread::Start() {
  if (!m_threads.empty()) return;
  // Counted before each starts, so that none is taken for ended before it
  // runs; one that cannot be made is not counted (the stop waits only for
  // those that run).
  for (size_t i = 0; i < kBuilders; ++i) {
    ++m_nRunning;
    try {
      m_threads.emplace_back([this] { Run(); });
    } catch (...) {
      --m_nRunning;
      throw;
    }
  }
}

void COBJDEVLSTThread::Terminate() {
  {
    std::lock_guard lock(m_pauseMutex);
    m_bTerminated = true;
  }
  m_pauseWake.notify_all();
}

void COBJDEVLSTThread::Stop(const std::string& waitFailText, const WorkerStopPolicy& policy) {
  if (m_threads.empty()) return;
  Terminate();
  m_pDevList->GetNewDeviceEvent().Set();
  WaitForWorkerEnd([this] { return IsFinished(); }, waitFailText, policy);
  for (std::thread& thread : m_threads) thread.join();
  m_threads.clear();
}

void COBJDEVLSTThread::Run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    ShowLog(StringFormat("COBJDEVLSTThread Exception:%s", e.what()), 1);
  }
  --m_nRunning;
}

void COBJDEVLSTThread::Pause(std::chrono::milliseconds time) {
  std::unique_lock lock(m_pauseMutex);
  m_pauseWake.wait_for(lock, time, [this] { return m_bTerminated.load(); });
}

COBJDEVLSTThread::QueueResult COBJDEVLSTThread::QueueNewDeviceMsg(ActiveTagMessage message, CSOCKETMSG* connection,
                                                                  int kind, uint32_t protocolWord, bool waitForSlave) {
  if (!IsConfigMessage(message, kind)) {
    m_drops.Add(DROP_NOT_CONFIG);
    return QueueResult::kRefused;
  }
  ActiveTagRouting fields{};
  const int64_t macKey = ReadActiveTagRouting(message, kind, fields) ? MacToInt64(fields.mac) : -1;
  const Clock::time_point slaveDeadline = Clock::now() + SlaveWait();
  const auto fill = [&](MSG& entry) {
    entry.connection = connection;
    entry.kind = kind;
    entry.protocolWord = protocolWord;
    entry.message = std::move(message);
    entry.waitsForSlave = waitForSlave;
    entry.slaveDeadline = slaveDeadline;
  };
  // An entry in work is its builder's: only a waiting one is replaced.
  if (macKey >= 0) {
    for (size_t i = m_queue.size(); i-- > 0;) {
      MSG& waiting = *m_queue[i];
      if (waiting.inWork || waiting.macKey != macKey) continue;
      fill(waiting);
      m_drops.Add(DROP_REPLACED);
      return QueueResult::kReplaced;
    }
  }
  auto entry = std::make_unique<MSG>();
  fill(*entry);
  entry->macKey = macKey;
  m_queue.push_back(std::move(entry));
  if (m_queue.size() <= kQueueCap) return QueueResult::kQueued;
  auto oldest = std::find_if(m_queue.begin(), m_queue.end(), [](const auto& queued) { return !queued->inWork; });
  m_queue.erase(oldest);
  m_drops.Add(DROP_QUEUE_FULL);
  return QueueResult::kQueuedOverCap;
}

std::string COBJDEVLSTThread::DropReportText(const DropCounts& counts) {
  return StringFormat(
      "New-device intake: %llu messages of unknown devices dropped (only a configuration message makes a device), "
      "%llu waiting configuration messages replaced by a newer one of the same device, %llu configuration messages "
      "dropped because %zu were waiting",
      static_cast<unsigned long long>(counts[DROP_NOT_CONFIG]), static_cast<unsigned long long>(counts[DROP_REPLACED]),
      static_cast<unsigned long long>(counts[DROP_QUEUE_FULL]), kQueueCap);
}

void COBJDEVLSTThread::ReportDrops(TCountReport<DROP_KINDS>::Clock::time_point now) {
  DropCounts counts{};
  if (m_drops.TakeDue(now, counts)) ShowLog(DropReportText(counts), 1);
}

void COBJDEVLSTThread::DisconnectAndRemoveCmd(CSOCKETMSG* connection) {
  try {
    std::lock_guard lock(m_pDevList->GetQueueMutex());
    for (auto it = m_queue.begin(); it != m_queue.end();) {
      MSG& entry = **it;
      if (entry.connection != connection) {
        ++it;
      } else if (entry.inWork) {
        entry.cancelled = true;
        ++it;
      } else {
        it = m_queue.erase(it);
      }
    }
  } catch (const std::exception&) {
    if (gDebugView.load() != 0) ShowLog("DisconnectAndRemoveCmd-Exception", 0);
  }
}

size_t COBJDEVLSTThread::QueuedCount() {
  std::lock_guard lock(m_pDevList->GetQueueMutex());
  return m_queue.size();
}

std::vector<std::pair<CSOCKETMSG*, ActiveTagMessage>> COBJDEVLSTThread::WaitingMessages() {
  std::lock_guard lock(m_pDevList->GetQueueMutex());
  std::vector<std::pair<CSOCKETMSG*, ActiveTagMessage>> out;
  for (const auto& entry : m_queue)
    if (!entry->inWork) out.emplace_back(entry->connection, entry->message);
  return out;
}

std::chrono::milliseconds COBJDEVLSTThread::SlaveWait() {
  return std::chrono::milliseconds(std::max(0, gSocketTimeout.load()));
}

bool COBJDEVLSTThread::IsWaitingForSlave(const uint8_t mac[6]) {
  const int64_t key = MacToInt64(mac);
  std::lock_guard lock(m_pDevList->GetQueueMutex());
  return std::any_of(m_queue.begin(), m_queue.end(), [key](const auto& entry) {
    return !entry->inWork && entry->waitsForSlave && entry->macKey == key;
  });
}

void COBJDEVLSTThread::SlaveConnected(const uint8_t mac[6]) {
  const int64_t key = MacToInt64(mac);
  bool ready = false;
  {
    std::lock_guard lock(m_pDevList->GetQueueMutex());
    for (auto& entry : m_queue) {
      if (entry->inWork || !entry->waitsForSlave || entry->macKey != key) continue;
      entry->waitsForSlave = false;
      ready = true;
    }
  }
  if (ready) m_pDevList->GetNewDeviceEvent().Set();
}

void COBJDEVLSTThread::NotifySlaveConnected(const uint8_t mac[6]) {
  std::lock_guard lock(gWorkersMutex);
  for (COBJDEVLSTThread* worker : gWorkers) worker->SlaveConnected(mac);
}

bool COBJDEVLSTThread::IsConfigMessage(const ActiveTagMessage& message, int kind) {
  size_t offset;
  switch (kind) {
    case kFramingPlain:
      offset = 1;
      break;
    case kFramingFF:
      offset = 8;
      break;
    case kFramingDac:
    case kFramingDacV4:
      offset = 20;
      break;
    default:
      return false;
  }
  return message.size() > offset && message[offset] == kMsgTypeUpdateConfig;
}

COBJDEVLSTThread::MSG* COBJDEVLSTThread::TakeNext(Clock::time_point now, std::chrono::milliseconds& wait) {
  wait = kReportCheck;
  std::vector<int64_t> inWork;
  for (const auto& entry : m_queue)
    if (entry->inWork && entry->macKey >= 0) inWork.push_back(entry->macKey);
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    MSG& entry = **it;
    if (entry.inWork || (entry.macKey >= 0 && std::find(inWork.begin(), inWork.end(), entry.macKey) != inWork.end())) {
      ++it;
      continue;
    }
    if (entry.cancelled.load() || entry.message.empty()) {
      it = m_queue.erase(it);
      continue;
    }
    if (entry.waitsForSlave && now < entry.slaveDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(entry.slaveDeadline - now);
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(left));
      ++it;
      continue;
    }
    entry.inWork = true;
    return &entry;
  }
  return nullptr;
}

void COBJDEVLSTThread::Execute() {
  platform::Event& wake = m_pDevList->GetNewDeviceEvent();
  std::mutex& queueMutex = m_pDevList->GetQueueMutex();
  while (!IsTerminated()) {
    MSG* entry;
    std::chrono::milliseconds wait;
    {
      std::lock_guard lock(queueMutex);
      entry = TakeNext(Clock::now(), wait);
      // Nothing to take: the next queued entry, a build that ends with an
      // entry of its device waiting, or a slave connection wakes a builder.
      if (entry == nullptr) wake.Reset();
    }
    ReportDrops();
    if (entry == nullptr) {
      wake.Wait(wait);
      continue;
    }
    if (!Build(*entry)) return;  // the entry stays queued and goes with the worker
    bool sameDeviceWaits = false;
    {
      std::lock_guard lock(queueMutex);
      const int64_t macKey = entry->macKey;
      m_queue.erase(
          std::find_if(m_queue.begin(), m_queue.end(), [entry](const auto& queued) { return queued.get() == entry; }));
      sameDeviceWaits = macKey >= 0 && std::any_of(m_queue.begin(), m_queue.end(),
                                                   [macKey](const auto& queued) { return queued->macKey == macKey; });
    }
    // An idle builder may take the device's next entry now.
    if (sameDeviceWaits) wake.Set();
    Pause(kPauseAfterMessage);
  }
}

bool COBJDEVLSTThread::Build(MSG& entry) {
  // Only configuration messages are queued; anything else is dropped unread.
  if (!IsConfigMessage(entry.message, entry.kind)) return !IsTerminated();
  if (entry.waitsForSlave && !SlaveArrivedLate(entry)) return !IsTerminated();
  DeviceInWork work;
  try {
    ProcessNewDeviceMsg(work, entry);
  } catch (const std::exception& e) {
    // One bad build must not end the builder: the device comes again.
    ShowLog(StringFormat("COBJDEVLSTThread Exception:%s", e.what()), 1);
    try {
      if (work.device) RemoveFailedDevice(work);
    } catch (const std::exception&) {
      // Removing it failed as well: it stays inactive.
    }
  }
  return !IsTerminated();
}

bool COBJDEVLSTThread::SlaveArrivedLate(const MSG& entry) {
  ActiveTagRouting fields{};
  if (!ReadActiveTagRouting(entry.message, entry.kind, fields)) return false;
  bool found = false;
  // The map of slave connections belongs to the main thread, and so do the
  // active-tag connections: one that closed has marked its entry cancelled
  // there before it went.
  if (!IsTerminated())
    platform::RunOnMainThread([&] {
      if (IsTerminated()) return;
      found = m_pDevList->FindSlaveDeviceByMac(fields.mac) != nullptr;
      // The unit had its configuration acknowledged: only a closed
      // connection makes it connect again and send it anew.
      if (!found && !entry.cancelled.load() && entry.connection != nullptr) entry.connection->DisconnectSocket();
    });
  if (found || IsTerminated()) return found;
  ShowLog(StringFormat("Configuration of %s dropped: no gateway slave connection of its MAC registered within %d ms",
                       MacToText(fields.mac).c_str(), static_cast<int>(SlaveWait().count())),
          1);
  return false;
}

// ---------------------------------------------------------------------------
// Choice of path

void COBJDEVLSTThread::ProcessNewDeviceMsg(DeviceInWork& work, MSG& entry) {
  ActiveTagMessage& m = entry.message;
  CreateArgs args;
  args.kind = entry.kind;
  args.entry = &entry;
  args.protocolWord = entry.protocolWord;
  uint8_t mac[6];
  switch (entry.kind) {
    case kFramingPlain:
      if (m.size() < kWorkPlainHeaderLength) return;
      m[0] &= kTypeCodeMask;
      args.typeCode = m[0];
      args.model = m_pDevList->GetModuleByCode(m[0], args.productId);
      std::memcpy(mac, m.data() + kPlainMacOffset, 6);
      break;
    case kFramingFF:
      if (m.size() < kFFPrefix + kWorkPlainHeaderLength) return;
      m[kFFPrefix] &= kTypeCodeMask;
      args.typeCode = m[kFFPrefix];
      args.model = m_pDevList->GetModuleByCode(m[kFFPrefix], args.productId);
      std::memcpy(mac, m.data() + kFFPrefix + kPlainMacOffset, 6);
      break;
    case kFramingDac:
    case kFramingDacV4:
      if (m.size() < kWorkDacHeaderLength) return;
      args.productId = ReadU16LE(m.data() + kDacProductIdOffset);
      args.model = m_pDevList->GetModuleSection(args.productId);
      std::memcpy(mac, m.data() + kDacMacOffset, 6);
      break;
    default:
      return;
  }
  // A second configuration message of a device built meanwhile.
  const int64_t key = MacToInt64(mac);
  for (const auto& device : m_pDevList->GetDevices())
    if (MacToInt64(device->m_MAC) == key && device->m_bRegistered.load() != 0) return;

  if (ParseWorkHeader(&args.work, entry.kind, m.data(), m.size()) == 0) return;
  args.work.readAt = m.readAt;
  if (IsMirraProductId(args.productId))
    AddMirraDevice(work, args);
  else if (IsSlotSeriesProductId(args.productId))
    AddSlotDevice(work, args);
  else
    AddGenericDevice(work, args);
}

void COBJDEVLSTThread::RefuseDevice(const CreateArgs& args, const char* what) {
  ShowLog(StringFormat("(%s)Device %s with product id 0x%04X not created: %s not supported by this version",
                       SourceAddressText(args.work.dwSrcIP).c_str(), MacToText(args.work.szSrcMAC).c_str(),
                       args.productId, what),
          1);
}

// ---------------------------------------------------------------------------
// The active-tag series

void COBJDEVLSTThread::AddGenericDevice(DeviceInWork& work, const CreateArgs& args) {
  const uint16_t productId = args.productId;
  // A device whose 0xFF messages need its gateway slave connection is reached
  // through the gateway; the one direct 0xFF type code stays direct.
  const bool useGateway = args.protocolWord >= PROTOCOL_DAC ||
                          (args.kind == kFramingFF ? NeedsGatewaySlave(kFramingFF, args.typeCode)
                                                   : IsPardoProductId(productId) || IsGatewayProductId(productId));
  CreateArgs a = args;
  if (useGateway) a.port = gMasterPort.load();

  const std::string connText = SourceAddressText(a.work.dwSrcIP);
  const std::string typeName = m_pDevList->GetModuleName(productId);
  work.device = m_pDevList->AddDevice("", a.model, connText, a.work.szSrcMAC, nullptr, useGateway ? 1 : 0, SERIES_JOLTA,
                                      [&](CDEVICE& made) {
                                        made.m_bRegistered = 1;
                                        made.SetModel(static_cast<int16_t>(productId));
                                        made.SetTypeName(typeName);
                                        made.m_nProtocolVer = a.protocolWord;
                                      });
  if (!work.device) return;
  CDEVICE& device = *work.device;
  BindConnection(work, a);
  const int timeout = useGateway && IsPardoProductId(productId) ? gSocketTimeout.load() : gModbusTimeout.load();
  device.Start(connText, a.port, 0, 0, 0, kNewDeviceRefresh, timeout);

  // No plug-in, no channels: nothing to build.
  if (device.GetChannelCount() == 0 || dynamic_cast<CDEVICEJOLTA*>(&device) == nullptr) {
    m_pDevList->DeleteDeviceAt(m_pDevList->IndexOfDevice(&device));
    m_pDevList->SetTreeChanged();
    return;
  }
  BuildGenericDevice(work, a, useGateway);
}

bool COBJDEVLSTThread::BuildGenericDevice(DeviceInWork& work, const CreateArgs& a, bool useGateway) {
  auto& device = static_cast<CDEVICEJOLTA&>(*work.device);
  const std::string connText = device.GetConnStr();
  const int channels = device.GetChannelCount();
  ChannelPayload payload;
  if (!ParseChannelPayload(a.work, channels, payload)) {
    ShowLog(StringFormat("(%s)Device %s not created: its configuration message is too short for %d channels",
                         connText.c_str(), MacToText(a.work.szSrcMAC).c_str(), channels),
            1);
    m_pDevList->DeleteDeviceAt(m_pDevList->IndexOfDevice(&device));
    m_pDevList->SetTreeChanged();
    return false;
  }

  if (!StillListed(work)) return false;
  std::unique_lock config(device.GetConfigMutex());
  auto fail = [&] {
    if (config.owns_lock()) config.unlock();
    ReleasePlugin(work);
    RemoveFailedDevice(work);
    return false;
  };
  device.SetChannelState(payload);
  if (!OpenDevice(work, connText)) return fail();

  int bias = 0;
  FILETIME stamp{0, 0};
  ReadMessageTime(device, a.work, bias, stamp);

  if (!SetHeartbeat(device, a.work, a.protocolWord >= PROTOCOL_DAC)) return fail();

  device.LoadAliasNames(CDEVICEJOLTA::kInputGroup);
  device.LoadAliasNames(CDEVICEJOLTA::kOutputGroup);

  if (!NameDevice(work, a.productId)) return fail();

  const bool pardoB = IsPardoBProductId(a.productId);
  int c = 0;
  for (int kind = 0; kind < CDEVICEJOLTA::kChannelKinds; ++kind) {
    for (int j = 0; j < device.GetKindCount(kind); ++j, ++c) {
      if (!MaskBit(payload.enableMask, c)) continue;
      const uint8_t type = payload.types[static_cast<size_t>(c)];
      DEV_CHTYPEINFO info{};
      if (!device.GetChTypeInfo(&info, type) || info.bytHasEnableBit == 0) continue;
      const int offset = TagNumberOffset(type, pardoB);
      const int access = MaskBit(payload.lockMask, c) ? 0 : info.bytWritable;
      CTAG* tag = CreateChannelTag(&device, j, j + offset + info.wTagIDBase, FieldText(info.szChName),
                                   FieldText(info.szModeName), access, c, info.bytDataType, 0);
      // The device's table keeps no value its tag refused: it held none.
      if (tag != nullptr && !InitChannelTag(device, *tag, info, type, payload.values[static_cast<size_t>(c)], bias,
                                            stamp, a.work.readAt, a.protocolWord))
        device.SetChannelValue(c, 0);
    }
  }
  CreateConnectionTag(device, stamp);

  config.unlock();
  return FinishDevice(work, a, useGateway, connText);
}

bool COBJDEVLSTThread::OpenDevice(DeviceInWork& work, const std::string& connText) {
  CDEVICE& device = *work.device;
  device.m_nQuality = static_cast<int16_t>(QUALITY_GOOD);
  SetDeviceOnline(work);
  ShowLog(StringFormat("(%s)Received 'Add Device' message.", connText.c_str()));

  if (!device.CreatePluginDevice()) return false;
  work.pluginConnected = true;
  const int connected = device.EnsureConnected();
  if (connected != 0) {
    ShowLog(StringFormat("(%s)Device:%s is not connected.Error message is '%s'.", connText.c_str(),
                         device.GetName().c_str(), ErrorCodeName(connected).c_str()));
    return false;
  }
  return true;
}

void COBJDEVLSTThread::ReadMessageTime(CDEVICE& device, const TAG_OPC_WORK& work, int& bias, FILETIME& stamp) {
  SYSTEMTIME clock = WorkTimeToSystemTime(work.Date_Time);
  bias = 0;
  device.GetDeviceTimeWithZone(kMsgTypeUpdateConfig, &clock, &bias, work.readAt);
  stamp = FILETIME{0, 0};
  if (!platform::SystemTimeToFileTime(clock, stamp)) stamp = platform::GetSystemTimeAsFileTime();
}

bool COBJDEVLSTThread::SetHeartbeat(CDEVICE& device, const TAG_OPC_WORK& work, bool askUnit) {
  if (work.SubType == 0) {
    device.m_nHeartbeat = 0;
    return true;
  }
  int unit = 1;
  if (askUnit) {
    int16_t asked = 0;
    if (!device.GetHeartbeatTimeUnit(&asked, 0)) return false;
    unit = asked;
  }
  device.m_nHeartbeat = HeartbeatSeconds(work.SubType, unit, gHeartbeatTolerance.load());
  return true;
}

bool COBJDEVLSTThread::FinishDevice(DeviceInWork& work, const CreateArgs& a, bool useGateway,
                                    const std::string& connText) {
  CDEVICE& device = *work.device;
  if (!StillListed(work)) {
    ReleasePlugin(work);
    return false;
  }
  if (useGateway) {
    if (!device.SetCreateTagOK(0)) {
      if (work.pluginConnected) {
        work.pluginConnected = false;
        device.Disconnect();
        device.ReleaseConnection();
      }
      RemoveFailedDevice(work);
      return false;
    }
    std::shared_ptr<IGatewaySlave> slave;
    // The map of slave connections belongs to the main thread.
    if (!IsTerminated())
      platform::RunOnMainThread([&] {
        if (!IsTerminated()) slave = m_pDevList->FindSlaveDeviceByMac(a.work.szSrcMAC);
      });
    if (slave) {
      slave->SetDevice(&device);
      slave->RegisterModel(a.productId);
    }
    device.SetSlaveDevice(slave);
    ShowLog(StringFormat("Device(%s:%s) set CreateTag OK.", device.GetName().c_str(), connText.c_str()));
  }
  // Active before configured: the device's worker waits for configured and
  // ends when it wakes to a device that is not active.
  device.m_bActive = 1;
  device.m_bConfigured = 1;
  if (useGateway) SyncSaveDevice(work);
  {
    std::lock_guard lock(m_pDevList->GetTreeMutex());
    try {
      m_pDevList->RebuildNameLists();
    } catch (const std::exception&) {
      // The lists are rebuilt with the next change.
    }
    m_pDevList->SetTreeChanged();
  }
  Pause(kPauseAfterDevice);
  ReleasePlugin(work);
  return true;
}

bool COBJDEVLSTThread::StillListed(const DeviceInWork& work) {
  if (m_pDevList->IndexOfDevice(work.device.get()) >= 0) return true;
  ShowLog(StringFormat("Device(%s:%s) was removed while it was being built", work.device->GetName().c_str(),
                       work.device->GetConnStr().c_str()),
          1);
  return false;
}

void COBJDEVLSTThread::BindConnection(DeviceInWork& work, const CreateArgs& args) {
  if (args.entry == nullptr || args.entry->connection == nullptr) return;
  // A closing connection marks its entry under this mutex before it goes:
  // checked and bound under it, the device never keeps a freed connection.
  std::lock_guard lock(m_pDevList->GetQueueMutex());
  if (args.entry->cancelled.load()) return;
  m_pDevList->AttachSocket(work.device.get(), args.entry->connection);
}

bool COBJDEVLSTThread::IsNameFree(const std::string& name, const CDEVICE* device) {
  for (const auto& listed : m_pDevList->GetDevices())
    if (listed.get() != device && listed->GetName() == name) return false;
  return true;
}

bool COBJDEVLSTThread::NameDevice(DeviceInWork& work, uint16_t productId) {
  CDEVICE& device = *work.device;
  std::string text;
  if (device.GetServerName(text, 0) != 0) return false;
  std::lock_guard naming(m_namingMutex);
  bool counted = IsBlankName(text);
  if (!counted) {
    for (const auto& listed : m_pDevList->GetDevices()) {
      if (listed->GetName() != text) continue;
      counted = true;
      break;
    }
  }
  std::string name = text;
  if (counted) {
    const std::string moduleName = m_pDevList->GetModuleName(productId);
    // Every counter value is tried at most once.
    for (int tries = 0; tries <= kMaxNameCounter; ++tries) {
      // One step of the shared counter, whole: another thread may count too.
      int counter = gDeviceNameCounter.load();
      int next;
      do {
        next = counter >= kMaxNameCounter ? 0 : counter + 1;
      } while (!gDeviceNameCounter.compare_exchange_weak(counter, next));
      counter = next;
      name = StringFormat("%s-%.2d", moduleName.c_str(), counter);
      if (IsNameFree(name, &device)) break;
    }
  }
  device.SetName(name);
  return true;
}

CTAG* COBJDEVLSTThread::CreateChannelTag(CNODE* node, int nameIndex, int tagId, const std::string& channelName,
                                         const std::string& description, int accessRight, int chIOIndex, int dataType,
                                         int slot) {
  CTAG* tag = CTAG::Create(node, node->m_pDevice, dataType, m_pDevList->GetItemMap());
  tag->m_nSlotNo = slot;
  if (tag->CreateOpcItem(StringFormat("%s-%.2d", channelName.c_str(), nameIndex), description, kChannelTagUnit,
                         accessRight, nameIndex, chIOIndex, tagId)) {
    tag->m_nTagID = static_cast<int16_t>(tagId);
    return tag;
  }
  const int index = node->IndexOfTag(tag);
  if (index >= 0) node->DeleteTagAt(index);
  CDEVICE* device = CDEVICE::Of(node);
  ShowLog(StringFormat("(%s)Total tags surpassed.(%s)", device != nullptr ? device->GetConnStr().c_str() : "",
                       device != nullptr ? device->GetName().c_str() : ""));
  return nullptr;
}

bool COBJDEVLSTThread::InitChannelTag(CDEVICE& device, CTAG& tag, const DEV_CHTYPEINFO& info, uint8_t channelType,
                                      uint32_t raw, int bias, const FILETIME& time, LearnedAt readAt,
                                      uint32_t protocolWord) {
  tag.SetTimeZone(bias);
  const uint8_t scaled = info.bytFloatRaw != 0 || (info.bytScaled != 0 && protocolWord >= PROTOCOL_DAC) ? 1 : 0;
  tag.m_bIsScaled = scaled;
  tag.SetChannelType(channelType, true, 0);
  if (info.bytDisabledMode != 0) tag.SetQuality(QUALITY_BAD, time);
  tag.m_bActiveTag = 1;
  VARIANT value;
  VariantInit(&value);
  DataTypeToVariantType(tag.m_nDataType, value);
  if (info.bytScaled != 0) {
    double number = 0;
    device.Raw2Value(channelType, raw, &number, scaled);
    SetVariantFromDouble(value, number);
  } else {
    SetVariantFromInt(value, static_cast<int32_t>(raw));
  }
  const bool taken = tag.SetRawAndValue(static_cast<int32_t>(raw), value, time, readAt);
  VariantClear(&value);
  return taken;
}

void COBJDEVLSTThread::CreateConnectionTag(CDEVICE& device, const FILETIME& time) {
  CTAG* tag =
      CreateChannelTag(&device, 0, TAGID_CONNECTION, kConnectionTagName, kConnectionTagDescription, 0, 0, TAG_BOOL, 0);
  if (tag == nullptr) return;
  // Stamped by this server's clock: the host's zone, as the loader gives it.
  tag->SetTimeZone(platform::HostTimeZoneBiasMinutes());
  tag->m_bIsScaled = 0;
  tag->SetChannelType(CHTYPE_CONNECTION, true, 0);
  tag->m_bActiveTag = 1;
  tag->SetQuality(QUALITY_GOOD, time);
  VARIANT value;
  VariantInit(&value);
  DataTypeToVariantType(TAG_BOOL, value);
  SetVariantFromInt(value, 1);
  // The server's own word on the link: any word of the device stands over it.
  tag->SetRawAndValue(1, value, time, kLearnedNever);
  VariantClear(&value);
}

// ---------------------------------------------------------------------------
// Failure and state

void COBJDEVLSTThread::ReleasePlugin(DeviceInWork& work) {
  if (!work.pluginConnected) return;
  work.pluginConnected = false;
  if (work.device) work.device->ReleaseConnection();
}

void COBJDEVLSTThread::RemoveFailedDevice(DeviceInWork& work) {
  if (!work.device) return;
  SyncDropConnection(work);
  SetDeviceOffline(work);
  m_pDevList->DeleteDeviceAt(m_pDevList->IndexOfDevice(work.device.get()));
  m_pDevList->SetTreeChanged();
}

void COBJDEVLSTThread::SetDeviceOnline(DeviceInWork& work) {
  if (work.device) work.device->SetOnline(1, 1, 1, LearnedNow());
}

void COBJDEVLSTThread::SetDeviceOffline(DeviceInWork& work) {
  if (work.device) work.device->SetOnline(0, 1, 1, LearnedNow());
}

void COBJDEVLSTThread::SyncSaveDevice(DeviceInWork& work) {
  if (IsTerminated() || !work.device) return;
  CDEVICE* device = work.device.get();
  platform::RunOnMainThread([this, device] {
    if (!IsTerminated()) device->SaveDeviceToDb();
  });
}

void COBJDEVLSTThread::SyncDropConnection(DeviceInWork& work) {
  if (IsTerminated() || !work.device) return;
  CDEVICE* device = work.device.get();
  platform::RunOnMainThread([this, device] {
    if (!IsTerminated()) device->OnHeartbeatTimeout(0);
  });
}

// ---------------------------------------------------------------------------
// The slot series

void COBJDEVLSTThread::AddSlotDevice(DeviceInWork& work, const CreateArgs& args) {
  const uint16_t productId = args.productId;
  ModelTableRow counts{}, aux{};
  if (!GetModelChannelCounts(productId, counts) || !GetModelAuxCounts(productId, aux)) return;
  DEV_OPCSLOTPARDO table;
  const int parsed =
      args.protocolWord == PROTOCOL_DAC ? table.Parse(&args.work, productId) : table.ParseV4(&args.work);
  // Without a slot table there is nothing to build the device from.
  if (parsed == 0) {
    ShowLog(StringFormat("(%s)Device %s not created: its configuration message holds no slot table",
                         SourceAddressText(args.work.dwSrcIP).c_str(), MacToText(args.work.szSrcMAC).c_str()),
            1);
    return;
  }
  CreateArgs a = args;
  a.port = gMasterPort.load();
  const std::string connText = SourceAddressText(a.work.dwSrcIP);
  const std::string typeName = m_pDevList->GetModuleName(productId);
  work.device =
      m_pDevList->AddDevice("", a.model, connText, a.work.szSrcMAC, nullptr, 1, SERIES_SLOTPARDO, [&](CDEVICE& made) {
        made.m_bRegistered = 1;
        made.SetModel(static_cast<int16_t>(productId));
        made.SetTypeName(typeName);
        made.SetSlotCount(static_cast<int16_t>(table.GetSlotCount()));
        made.SetChannelCount(static_cast<uint16_t>(table.GetChannelCount()));
        made.m_nProtocolVer = a.protocolWord;
      });
  if (!work.device) return;
  auto* device = dynamic_cast<CDEVICESLOTPARDO*>(work.device.get());
  if (device == nullptr) {
    m_pDevList->DeleteDeviceAt(m_pDevList->IndexOfDevice(work.device.get()));
    m_pDevList->SetTreeChanged();
    return;
  }
  BindConnection(work, a);
  device->Start(connText, a.port, 0, 0, 0, kNewDeviceRefresh, gSocketTimeout.load());
  BuildSlotDevice(work, a, table);
}

bool COBJDEVLSTThread::BuildSlotDevice(DeviceInWork& work, const CreateArgs& a, const DEV_OPCSLOTPARDO& table) {
  auto& device = static_cast<CDEVICESLOTPARDO&>(*work.device);
  const std::string connText = device.GetConnStr();
  std::vector<uint16_t> ids(static_cast<size_t>(table.GetSlotCount()), 0xFFFF);
  if (!ids.empty()) table.GetSlotIds(0, static_cast<int>(ids.size()) - 1, ids.data());

  if (!StillListed(work)) return false;
  std::unique_lock config(device.GetConfigMutex());
  auto fail = [&] {
    if (config.owns_lock()) config.unlock();
    ReleasePlugin(work);
    RemoveFailedDevice(work);
    return false;
  };
  device.SetSlotTable(table);
  if (!OpenDevice(work, connText)) return fail();
  if (device.InitSlotConnected(ids) != 0) {
    device.Disconnect();
    return fail();
  }

  int bias = 0;
  FILETIME stamp{0, 0};
  ReadMessageTime(device, a.work, bias, stamp);

  if (!SetHeartbeat(device, a.work, true)) return fail();
  device.LoadAllAliasNames();
  if (!NameDevice(work, a.productId)) return fail();
  BuildSlotGroupsAndTags(device, table, bias, stamp, a.work.readAt);
  UpdateSlotGroupQuality(device, stamp);
  CreateConnectionTag(device, stamp);

  config.unlock();
  // The slot series is always reached through the gateway.
  return FinishDevice(work, a, true, connText);
}

void COBJDEVLSTThread::BuildSlotGroupsAndTags(CDEVICE& base, const DEV_OPCSLOTPARDO& table, int bias,
                                              const FILETIME& time, LearnedAt readAt) {
  auto& device = static_cast<CDEVICESLOTPARDO&>(base);
  const int slots = device.GetSlotCount();
  const int C = device.GetChannelCount();
  int handle;
  {
    std::lock_guard lock(device.GetReconnectMutex());
    handle = device.m_nHandle;
  }
  for (int i = 0; i < slots; ++i) {
    const uint16_t id = table.GetSlotId(i);
    ModelTableRow counts{}, aux{};
    if (id == 0 || !GetModelChannelCounts(id, counts) || !GetModelAuxCounts(id, aux)) continue;
    const std::string modelName = FieldText(counts.modelName);
    CNODE* node = &device;
    if (i > 0) {
      std::string serverName;
      device.GetSlotServerName(static_cast<uint8_t>(i), serverName, 0);
      CGROUP* group = device.AddGroup(
          StringFormat("S%.2d-%s", i, serverName.empty() ? modelName.c_str() : serverName.c_str()), modelName, i, id);
      node = group;
    }
    int ch = 0;
    for (int k = 0; k < 11 && ch < C; ++k) {
      const int offset = aux.counts[k];
      for (int j = 0; j < counts.counts[k] && ch < C; ++j, ++ch) {
        const uint8_t type = table.GetChannelType(i, ch);
        DEV_CHTYPEINFO info{};
        if (table.IsChannelEnabled(i, ch) == 0 || !device.GetChTypeInfo(&info, type) || info.bytHasEnableBit == 0)
          continue;
        const int access = table.IsChannelLocked(i, ch) != 0 ? 0 : info.bytWritable;
        if (i == 0 || id == kSlotIdSerial) device.LoadChannelAlias(i, ch, handle);
        const int tagId = info.wTagIDBase + j + offset;
        const bool offsetName = type == 205 || type == 212 || type == 213;
        const int nameIndex = i == 0 && offsetName ? j + offset : j;
        CTAG* tag = CreateChannelTag(node, nameIndex, tagId, FieldText(info.szChName), FieldText(info.szModeName),
                                     access, ch, info.bytDataType, i);
        if (tag == nullptr) continue;
        tag->SetReportedChannelType(type, info.bytDisabledMode != 0, time);
        tag->SetTimeZone(bias);
        tag->m_bIsScaled = 1;
        tag->SetChannelType(type, true, 0);
        if (info.bytDisabledMode != 0) tag->SetQuality(QUALITY_BAD, time);
        tag->m_bActiveTag = 1;
        const uint32_t raw = table.GetChannelValue(i, ch);
        VARIANT value;
        VariantInit(&value);
        DataTypeToVariantType(tag->m_nDataType, value);
        if (info.bytScaled != 0) {
          float number;
          std::memcpy(&number, &raw, sizeof number);
          SetVariantFromDouble(value, static_cast<double>(number));
        } else {
          SetVariantFromInt(value, static_cast<int32_t>(raw));
        }
        // The table keeps no value the tag refused: it held none.
        if (!tag->SetRawAndValue(static_cast<int32_t>(raw), value, time, readAt)) device.SetSlotValue(i, ch, 0);
        VariantClear(&value);
      }
    }
  }
}

void COBJDEVLSTThread::UpdateSlotGroupQuality(CDEVICE& device, const FILETIME& at) {
  for (int i = 1; i < device.GetSlotCount(); ++i) {
    const int index = device.IndexOfTagId(CDEVICESLOTPARDO::kStatusTagFirst + i);
    CTAG* tag = index >= 0 ? device.GetTag(index) : nullptr;
    CGROUP* group = device.FindGroupBySlot(i);
    if (tag == nullptr || group == nullptr) continue;
    const bool present = tag->GetRawValue() != 0;
    group->m_nQuality = static_cast<int16_t>(present ? QUALITY_GOOD : QUALITY_NOT_CONNECTED);
    group->SetConnectionState(present, at);
  }
}
