// The web console in the window's composition: made after the settings are
// read, started once the server serves, fed with the window's own sources
// (the log view's lines, the device list, the gateway's maps and the
// publisher) on the main thread, and stopped first in the teardown.

#include "base/Globals.h"
#include "base/SharedDefs.h"
#include "devices/Device.h"
#include "gateway/GatewayPorts.h"
#include "platform/HomeFolder.h"
#include "platform/SettingsStore.h"
#include "shell/FrmMain.h"
#include "shell/MqttPanel.h"

// ReadConsoleSettings collects its lines and each one goes to the log at level 1 before the
// Enabled() check, so they are logged even when the console stays off. When it is off, m_pConsole
// stays null, and every other console method here then returns at once.
void TfrmMain::CreateConsole() {
  std::vector<std::string> lines;
  console::WebConsoleConfig config;
  config.settings = console::ReadConsoleSettings(gRegKeySystem, lines);
  for (const std::string& line : lines) ShowLog(line, 1);
  if (!config.settings.Enabled()) return;
  config.homeFolder = platform::HomeFolder();
  config.pageFolder = platform::JoinPath(platform::ProgramFolder(), "console");
  config.settingsStorePath = platform::SettingsStore::DefaultPath();
  config.settingsKey = "HKEY_LOCAL_MACHINE\\" + gRegKeySystem;
  config.log = [](const std::string& line) { ShowLog(line, 1); };
  // The console keeps the window's command context by address. m_commands is declared before
  // m_pConsole, so it is destroyed after it.
  config.commands = &m_commands;
  m_pConsole = console::WebConsole::Create(std::move(config));
}

// The snapshots are filled before Start, so the console holds the current devices, gateway and
// publisher when it begins serving.
void TfrmMain::StartConsole() {
  if (!m_pConsole) return;
  RefreshConsoleViews();
  m_pConsole->Start();
}

void TfrmMain::StopConsole() {
  if (m_pConsole) m_pConsole->Stop();
}

// Builds one row per non-null device, in GetDevices order, and hands the full set over in a single
// SetDevices call. row.mac stays empty when the device's MAC equals kNoMac.
void TfrmMain::RefreshConsoleDevices() {
  if (!m_pConsole || !m_pDevList) return;
  std::vector<console::DeviceRow> rows;
  static constexpr uint8_t kNoMac[6] = {0, 0, 0, 0, 0, 0};
  for (const auto& device : m_pDevList->GetDevices()) {
    if (!device) continue;
    console::DeviceRow row;
    row.name = device->GetName();
    row.model = device->m_strModelName;
    row.address = device->GetConnStr();
    if (!device->MacEquals(kNoMac)) row.mac = MacToScreenText(device->m_MAC);
    // As the tree's icon shows it.
    row.connected = (device->m_nQuality.load() & 0xC0) == 0xC0;
    rows.push_back(std::move(row));
  }
  m_pConsole->SetDevices(rows);
}

// The device rows come first, then a GatewayView counted from the three socket maps, then the
// publisher status. Without m_pPorts the gateway view is sent with nothing counted.
void TfrmMain::RefreshConsoleViews() {
  if (!m_pConsole) return;
  RefreshConsoleDevices();
  console::GatewayView gateway;
  if (m_pPorts) {
    // slaveConnections counts every slave port object. units lists only the slaves that have a
    // socket and are registered.
    m_pPorts->m_mapSlaveSockets.ForEach([&gateway](int, IConnectionSender*, IPortConnection* object) {
      auto* port = dynamic_cast<CSlavePortObject*>(object);
      if (port == nullptr) return true;
      ++gateway.slaveConnections;
      const auto& slave = port->Slave();
      auto socket = slave->GetSocket();
      if (!socket || !slave->IsRegistered()) return true;
      uint8_t mac[6];
      slave->GetMac(mac);
      gateway.units.push_back({socket->RemoteAddress(), MacToScreenText(mac)});
      return true;
    });
    // Entries that are not master port objects, or whose master has no socket, are left out of
    // masters.
    m_pPorts->m_mapMasterSockets.ForEach([&gateway](int, IConnectionSender*, IPortConnection* object) {
      auto* port = dynamic_cast<CMasterPortObject*>(object);
      auto socket = port != nullptr ? port->Master()->GetSocket() : nullptr;
      if (socket) gateway.masters.push_back(socket->RemoteAddress());
      return true;
    });
    m_pPorts->m_mapAdminSockets.ForEach([&gateway](int, IConnectionSender*, IPortConnection* object) {
      auto* port = dynamic_cast<CAdminPortObject*>(object);
      auto socket = port != nullptr ? port->Command()->GetSocket() : nullptr;
      if (socket) gateway.commands.push_back(socket->RemoteAddress());
      return true;
    });
  }
  m_pConsole->SetGateway(std::move(gateway));
  // Without a publisher the console is given std::nullopt, so a missing publisher stays distinct
  // from one that has a status.
  if (m_pPublisher) {
    const pubsub::PublisherStatus status = m_pPublisher->Status();
    m_pConsole->SetPublisher(console::PublisherView{status, MqttPanelText(status)});
  } else {
    m_pConsole->SetPublisher(std::nullopt);
  }
}
