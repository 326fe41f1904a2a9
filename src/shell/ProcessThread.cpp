#include "shell/ProcessThread.h"

#include <chrono>
#include <exception>

#include "base/Globals.h"
#include "base/Log.h"
#include "devices/Device.h"
#include "devices/DeviceJolta.h"
#include "devices/DeviceMirra.h"
#include "devices/DeviceRtu.h"
#include "devices/DeviceSlotPardo.h"
#include "platform/MainThread.h"
#include "tree/Tag.h"

namespace {

// A dialog job ends when its plug-in exchanges do; the wait has no limit
// of its own beyond this.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

CProcessThread::~CProcessThread() {
  if (m_thread.joinable()) m_thread.join();
}

void CProcessThread::RunAndWait() {
  m_hDone.Reset();
  m_thread = std::thread([this] {
    Execute();
    m_hDone.Set();
  });
  platform::WaitWithEvents([this] { return m_hDone.IsSet(); }, kNoLimit);
  m_thread.join();
}

void CProcessThread::Execute() {
  try {
    switch (m_nMode) {
      case MODE_READ_ALIAS:
        ReadAliasNames();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    if (gEnableSystemLog.load() != 0) CLog::ShowLog(std::string(e.what()) + " : ProcessThread Execute", 0);
  }
}

void CProcessThread::ReadAliasNames() {
  if (!m_pTag || m_pTag->m_pDevice == nullptr) return;
  CTAG& tag = *m_pTag;
  auto device = PinNode(static_cast<CDEVICE*>(tag.m_pDevice));
  if (!device) return;
  const int slot = tag.m_nSlotNo;
  if (device->m_nSeries == SERIES_RTU) {
    // The device answers Get Tag Name for the channel on its own connection.
    auto* rtu = dynamic_cast<CDEVICERTU*>(device.get());
    std::string text;
    if (rtu != nullptr &&
        rtu->QueryTagName(static_cast<uint8_t>(slot), static_cast<uint16_t>(tag.m_nChIOIndex), text) == S_OK)
      m_strText = Trimmed(text);
    return;
  }
  int handle = 0;
  if (device->CreateTempPluginDevice(&handle) != 0 || handle == 0) return;
  int result = device->ConnectTemp(handle);
  if (result == 0 && device->m_nSeries == SERIES_MIRRA) result = device->InitSlot(handle);
  if (result == 0 && device->m_nSeries == SERIES_SLOTPARDO) result = device->InitSlotV2(handle);
  if (result == 0) {
    // The texts are read from the device through the session, then shown.
    if (auto* jolta = dynamic_cast<CDEVICEJOLTA*>(device.get())) {
      jolta->LoadChannelAlias(tag.m_nIODirect, tag.m_nChIOIndex, handle);
      m_strText = Trimmed(jolta->GetAliasName(tag.m_nIODirect, tag.m_nChIOIndex));
    } else if (auto* mirra = dynamic_cast<CDEVICEMIRRA*>(device.get())) {
      mirra->LoadChannelAlias(slot, tag.m_nChIndex, handle);
      m_strText = Trimmed(mirra->GetAliasName(slot, tag.m_nChIndex));
    } else if (auto* slotPardo = dynamic_cast<CDEVICESLOTPARDO*>(device.get())) {
      slotPardo->LoadChannelAlias(slot, tag.m_nChIOIndex, handle);
      m_strText = Trimmed(slotPardo->GetAliasName(slot, tag.m_nChIOIndex));
    }
    tag.RefreshUnit(handle);
  }
  device->DisconnectTemp(handle);
  device->RemoveTemp(handle);
}
