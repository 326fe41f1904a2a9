#include "devices/DeviceWorker.h"

#include "devices/Device.h"

CDeviceWorker::CDeviceWorker(CIODEVLIST* devList, CDEVICE* device) : m_pDevList(devList), m_pDevice(device) {}

CDeviceWorker::~CDeviceWorker() {
  // A derived worker stops its thread in its own destructor; this is the
  // last guard for one that did not.
  Stop("~CDeviceWorker wait fail");
}

void CDeviceWorker::Start() {
  if (m_thread.joinable()) return;
  m_bFinished = false;
  m_thread = std::thread([this] { Run(); });
}

void CDeviceWorker::Terminate() {
  {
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
  if (!m_thread.joinable()) return;
  Terminate();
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
  if (m_queue.size() > kQueueCap) m_queue.erase(m_queue.begin() + 1);
}

CDeviceWorker::QueuedMessage* CDeviceWorker::PeekFirst() { return m_queue.empty() ? nullptr : m_queue.front().get(); }

void CDeviceWorker::PopFirst() {
  if (!m_queue.empty()) m_queue.pop_front();
}
