#include "NewDeviceThread.h"

#include <exception>

#include "ActiveTagFields.h"
#include "Globals.h"
#include "IODevList.h"
#include "Log.h"
#include "SharedDefs.h"

namespace {

constexpr uint8_t kMsgTypeUpdateConfig = 3;
constexpr std::chrono::milliseconds kPauseAfterMessage{30};

}  // namespace

COBJDEVLSTThread::COBJDEVLSTThread(CIODEVLIST* devList) : m_pDevList(devList) {}

COBJDEVLSTThread::~COBJDEVLSTThread() {
  Stop("~CIODEVLIST wait fail");
  std::lock_guard lock(m_pDevList->GetQueueMutex());
  m_queue.clear();
}

void COBJDEVLSTThread::Start() {
  if (m_thread.joinable()) return;
  m_bFinished = false;
  m_thread = std::thread([this] { Run(); });
}

void COBJDEVLSTThread::Terminate() {
  {
    std::lock_guard lock(m_pauseMutex);
    m_bTerminated = true;
  }
  m_pauseWake.notify_all();
}

void COBJDEVLSTThread::Stop(const std::string& waitFailText, const WorkerStopPolicy& policy) {
  if (!m_thread.joinable()) return;
  Terminate();
  m_pDevList->GetNewDeviceEvent().Set();
  WaitForWorkerEnd([this] { return IsFinished(); }, waitFailText, policy);
  m_thread.join();
}

void COBJDEVLSTThread::Run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    ShowLog(StringFormat("COBJDEVLSTThread Exception:%s", e.what()), 1);
  }
  m_bFinished = true;
}

void COBJDEVLSTThread::Pause(std::chrono::milliseconds time) {
  std::unique_lock lock(m_pauseMutex);
  m_pauseWake.wait_for(lock, time, [this] { return m_bTerminated.load(); });
}

void COBJDEVLSTThread::QueueNewDeviceMsg(ActiveTagMessage message, CSOCKETMSG* connection, int kind,
                                         uint32_t protocolWord) {
  auto entry = std::make_unique<MSG>();
  entry->connection = connection;
  entry->kind = kind;
  entry->protocolWord = protocolWord;
  entry->message = std::move(message);
  m_queue.push_back(std::move(entry));
  if (m_queue.size() > kQueueCap) m_queue.erase(m_queue.begin() + 1);
}

void COBJDEVLSTThread::DisconnectAndRemoveCmd(CSOCKETMSG* connection) {
  try {
    std::lock_guard lock(m_pDevList->GetQueueMutex());
    if (m_queue.empty()) return;
    if (m_queue.front()->connection == connection) m_queue.front()->cancelled = true;
    for (auto it = m_queue.begin() + 1; it != m_queue.end();) {
      if ((*it)->connection == connection)
        it = m_queue.erase(it);
      else
        ++it;
    }
  } catch (const std::exception&) {
    if (gDebugView.load() != 0) ShowLog("DisconnectAndRemoveCmd-Exception", 0);
  }
}

size_t COBJDEVLSTThread::QueuedCount() {
  std::lock_guard lock(m_pDevList->GetQueueMutex());
  return m_queue.size();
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

void COBJDEVLSTThread::Execute() {
  platform::Event& wake = m_pDevList->GetNewDeviceEvent();
  std::mutex& queueMutex = m_pDevList->GetQueueMutex();
  while (!IsTerminated()) {
    wake.Wait();
    if (IsTerminated()) return;
    while (!IsTerminated()) {
      MSG* entry;
      {
        std::lock_guard lock(queueMutex);
        if (m_queue.empty()) break;
        entry = m_queue.front().get();
        if (entry->cancelled.load() || entry->message.empty()) {
          m_queue.pop_front();
          continue;
        }
      }
      // The entry stays at the head while in work; only later ones are
      // dropped meanwhile.
      if (IsConfigMessage(entry->message, entry->kind)) ProcessNewDeviceMsg(*entry);
      if (IsTerminated()) return;
      {
        std::lock_guard lock(queueMutex);
        m_queue.pop_front();
      }
      Pause(kPauseAfterMessage);
    }
    std::lock_guard lock(queueMutex);
    if (m_queue.empty()) wake.Reset();
  }
}

void COBJDEVLSTThread::ProcessNewDeviceMsg(const MSG& entry) {
  // The connection may close meanwhile: the message itself names the device.
  ActiveTagRouting fields{};
  if (!ReadActiveTagRouting(entry.message, entry.kind, fields)) return;
  ShowLog(StringFormat("Configuration message of a new device (MAC %s) dropped: devices are not added "
                       "automatically in this version",
                       MacToText(fields.mac).c_str()),
          1);
}
