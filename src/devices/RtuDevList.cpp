/*
 * Adapts the device list to the name-tag protocol for one incoming frame. ExecuteRtuCommand builds
 * a short-lived view over the list, the frame's connection and its socket, and hands the frame to
 * RTU_PROTOCOL::ExecuteRtuCommand, which calls back into the view to find, create or attach
 * devices. m_pHeld keeps the device last found or made alive, so the raw pointer handed back stays
 * valid for the frame. QueueMessage passes a frame to a name-tag device's own queue and ignores
 * other devices.
 */
#include "devices/RtuDevList.h"

#include "activetag/SocketMsg.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "devices/DeviceRtu.h"
#include "devices/IODevList.h"
#include "nametag/RtuDispatch.h"
#include "net/IConnectionSender.h"

namespace {

// Refresh and time-out a device made by Device Info starts with, in ms.
constexpr uint16_t kNewRefresh = 500;
constexpr int kNewTimeout = 500;

}  // namespace

CRtuDevListView::CRtuDevListView(CIODEVLIST* devList, CSOCKETMSG* connection,
                                 std::shared_ptr<IConnectionSender> sender)
    : m_pDevList(devList), m_pConnection(connection), m_pSender(std::move(sender)) {}

RTU_PROTOCOL::IRtuDevice* CRtuDevListView::FindDeviceByMac(const uint8_t mac[6]) {
  if (m_pDevList == nullptr) return nullptr;
  std::shared_ptr<CDEVICE> device = m_pDevList->FindDeviceByMac(mac);
  if (!device) return nullptr;
  if (auto rtu = std::dynamic_pointer_cast<CDEVICERTU>(device)) {
    // Holding the shared pointer keeps the device alive after its raw pointer is returned.
    m_pHeld = device;
    return rtu.get();
  }
  CLog::ShowLog(StringFormat("Device(%s:%s) now speaks the name-tag protocol; it is made anew",
                             device->GetName().c_str(), device->GetConnStr().c_str()),
                1);
  // A device with this MAC that is not a CDEVICERTU is removed and null is returned, so the
  // protocol goes on to create a name-tag device for the MAC.
  m_pDevList->DeleteDevice(device.get());
  m_pDevList->SetTreeChanged();
  return nullptr;
}

void CRtuDevListView::AttachSocket(RTU_PROTOCOL::IRtuDevice* device) {
  auto* rtu = dynamic_cast<CDEVICERTU*>(device);
  if (rtu == nullptr || m_pDevList == nullptr) return;
  m_pDevList->AttachSocket(rtu, m_pConnection);
  rtu->BindSender(m_pSender);
}

std::string CRtuDevListView::GetModuleName(uint16_t modelId) {
  return m_pDevList != nullptr ? m_pDevList->GetModuleName(modelId) : std::string();
}

int CRtuDevListView::GetDeviceCount() {
  return m_pDevList != nullptr ? static_cast<int>(m_pDevList->GetDeviceCount()) : 0;
}

bool CRtuDevListView::IsDeviceNameUsed(const std::string& name) {
  if (m_pDevList == nullptr) return false;
  for (auto& device : m_pDevList->GetDevices())
    if (device->GetName() == name) return true;
  return false;
}

int CRtuDevListView::NextDeviceNameCounter() {
  int current = gDeviceNameCounter.load();
  int next;
  do {
    // Wraps from 0xFFFF back to 0, so 65535 becomes 0 and 7 becomes 8. A failed compare-exchange
    // reloads current and retries when another thread moved the counter in between.
    next = current >= 0xFFFF ? 0 : current + 1;
  } while (!gDeviceNameCounter.compare_exchange_weak(current, next));
  return next;
}

RTU_PROTOCOL::IRtuDevice* CRtuDevListView::CreateDevice(const RTU_PROTOCOL::NewRtuDevice& spec) {
  if (m_pDevList == nullptr) return nullptr;
  std::shared_ptr<CDEVICE> made =
      m_pDevList->AddDevice(spec.name, spec.modelName, spec.ipText, spec.mac, m_pConnection, 1, SERIES_RTU,
                            [&spec](CDEVICE& made) {
                              made.m_nProtocolVer = spec.protocolWord;
                              made.m_bRegistered = 1;
                              if (spec.modelId != 0) {
                                made.SetTypeName(spec.modelName);
                                made.SetModel(static_cast<int16_t>(spec.modelId));
                              }
                              if (spec.timeZone != 0xFFFF) made.m_nTimeZone = spec.timeZone;
                            });
  auto device = std::dynamic_pointer_cast<CDEVICERTU>(made);
  // Anything AddDevice made that is not a name-tag device is deleted again, so no unusable device
  // stays in the list.
  if (!device) {
    if (made) m_pDevList->DeleteDevice(made.get());
    return nullptr;
  }
  m_pHeld = made;
  device->BindSender(m_pSender);
  device->GetRtuState().SetProtocolMode(spec.protocolMode);
  if (IDeviceListWindow* window = m_pDevList->GetMainForm()) device->m_pTreeView = window->GetTreeView();
  device->CDEVICE::SetOnline(1, 1, 0, LearnedNow());
  device->m_bConfigured = 1;
  device->m_bActive = 1;
  device->Start(spec.ipText, 0, static_cast<int>(spec.heartbeat), 0, 0, kNewRefresh, kNewTimeout);
  // A slave connection already known for this MAC is linked both ways to the new device and told
  // its model.
  if (auto slave = m_pDevList->FindSlaveDeviceByMac(spec.mac)) {
    slave->SetDevice(device.get());
    slave->RegisterModel(spec.modelId);
    device->SetSlaveDevice(slave);
  }
  {
    std::lock_guard lock(m_pDevList->GetTreeMutex());
    // A failed rebuild is only logged, so the device stays created and the tree is still marked
    // changed.
    try {
      m_pDevList->RebuildNameLists();
    } catch (const std::exception& e) {
      CLog::ShowLog(StringFormat("[CDeviceInfoMsg] name lists not rebuilt: %s", e.what()), 1);
    }
  }
  m_pDevList->SetTreeChanged();
  return device.get();
}

int CRtuDevListView::GetHeartbeatTolerance() { return gHeartbeatTolerance.load(); }

// ---------------------------------------------------------------------------

CRtuNameTagHandler& CRtuNameTagHandler::Instance() {
  static CRtuNameTagHandler handler;
  return handler;
}

int CRtuNameTagHandler::ExecuteRtuCommand(CIODEVLIST* devList, CSOCKETMSG* connection, ActiveTagMessage message) {
  std::shared_ptr<IConnectionSender> sender = connection != nullptr ? connection->GetSocket() : nullptr;
  CRtuDevListView view(devList, connection, sender);
  return RTU_PROTOCOL::ExecuteRtuCommand(&view, nullptr, sender, message.data(), static_cast<int>(message.size()),
                                         message.readAt);
}

void CRtuNameTagHandler::QueueMessage(const std::shared_ptr<CDEVICE>& device, ActiveTagMessage message) {
  if (auto* rtu = dynamic_cast<CDEVICERTU*>(device.get())) rtu->QueueMessage(std::move(message));
}
