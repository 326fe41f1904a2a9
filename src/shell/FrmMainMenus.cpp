// The commands of the main window: the main menu, the tool bar, the
// context menus and double-clicks, the tray icon, and the listener
// commands.

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QTreeWidget>
#include <chrono>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "base/SharedDefs.h"
#include "commands/ConfigCommands.h"
#include "commands/TreeCommands.h"
#include "commands/ServerCommands.h"
#include "config/DbThread.h"
#include "devices/Device.h"
#include "opcua/Toolkit.h"
#include "platform/Event.h"
#include "platform/MainThread.h"
#include "shell/AboutDialog.h"
#include "shell/DevPropertyDialog.h"
#include "shell/DialogHooks.h"
#include "shell/FrmMain.h"
#include "shell/GrpPropertyDialog.h"
#include "shell/LogSettingDialogs.h"
#include "shell/MqttSettingsDialog.h"
#include "shell/ObjService.h"
#include "shell/ProcessThread.h"
#include "shell/SecurityDialog.h"
#include "shell/SpinDialogs.h"
#include "shell/TagPropertyDialog.h"
#include "shell/TreeIcons.h"
#include "shell/WaitSaveDialog.h"
#include "shell/WindowMessages.h"
#include "tree/Group.h"
#include "tree/Tag.h"

namespace {

// How long Delete All gives the device workers to see the stop flag.
constexpr auto kWorkerStopGrace = std::chrono::milliseconds(500);
// The configuration files: the first filter an .mdb (SQLite) file, the
// second a spreadsheet (written as .xlsx; .xls is read too).
const char* const kImportFilter = "Microsoft Access (*.mdb);;Microsoft Excel (*.xls *.xlsx)";
const char* const kExportFilter = "Microsoft Access (*.mdb);;Microsoft Excel (*.xlsx)";

// Strips every '&' mnemonic marker, so "Sort by I/O Server &Connection" becomes "Sort by I/O
// Server Connection"; tool tips and FindAction both rely on this.
QString WithoutAmpersand(QString text) { return text.remove('&'); }

}  // namespace

// ---- Building ----

void TfrmMain::BuildMenus() {
  // Creates one action on the given menu and binds its triggered signal to a pointer-to-member
  // handler of this window. The action is returned so callers can keep it for later check,
  // visibility or text changes.
  auto add = [this](QMenu* menu, const QString& text, void (TfrmMain::*handler)()) {
    QAction* action = menu->addAction(text);
    connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return action;
  };

  QMenu* file = menuBar()->addMenu("&File");
  // Each File entry only forwards to a handler; the confirmation and the command call live in the
  // handler.
  add(file, "Delete All Device", &TfrmMain::muDeleteAllClick);
  add(file, "Import I/O Server List", &TfrmMain::muImportModuleListClick);
  add(file, "Export I/O Server List", &TfrmMain::muExportModuleListClick);
  add(file, "Save Configuration", &TfrmMain::muSaveConfigurationClick);
  file->addSeparator();
  add(file, "E&xit", &TfrmMain::Exit1Click);

  QMenu* system = menuBar()->addMenu("&System");
  add(system, "Network Interface", &TfrmMain::OnSelectNic);
  add(system, "Active Tag Listen Port", &TfrmMain::muActiveMessageListenPortClick);
  // Kept in muStopListen because UpdateListenMenu rewrites its text from the port object whenever
  // the listening state may have changed.
  muStopListen = add(system, "Stop Listen", &TfrmMain::muStopListenClick);
  system->addSeparator();
  add(system, "Output Control Timeout", &TfrmMain::SocketTimeout1Click);
  add(system, "Heartbeat Tolerance", &TfrmMain::muHBTolerabceClick);
  // Checkable; its check is set from gAutoSave by SyncMenuChecks and by muAutoSaveClick, never by
  // Qt's own toggle alone.
  muAutoSave = add(system, "Auto-save Updated Configuration", &TfrmMain::muAutoSaveClick);
  muAutoSave->setCheckable(true);
  add(system, "System Log Settings", &TfrmMain::muLogSetClick);
  system->addSeparator();
  add(system, "OPC UA Security...", &TfrmMain::OnOpcUaSecurity);
  add(system, "MQTT Publisher...", &TfrmMain::OnMqttSettings);
  // The two registration entries are checkable and kept as members, because SyncMenuChecks and
  // SetService drive their check and enabled state from m_bAsServiceChecked and
  // m_bRegisterOpcChecked.
  muAsService = add(system, "Register OPC as Service", &TfrmMain::muAsServiceClick);
  muAsService->setCheckable(true);
  muRegisterOPCServer = add(system, "Register OPC Server", &TfrmMain::muRegisterOPCServerClick);
  muRegisterOPCServer->setCheckable(true);
  add(system, "Unregister OPC Server", &TfrmMain::Unregister1Click);

  QMenu* sort = menuBar()->addMenu("S&ort");
  // Both sort actions are shared with the tool bar below, so the check RebuildDeviceTree puts on
  // the active sort order shows in both places.
  muByConnection = add(sort, "By I/O Server &Connection", &TfrmMain::muByConnectionClick);
  muByConnection->setCheckable(true);
  muByConnection->setIcon(TreeIcon(2));
  muByConnection->setToolTip(WithoutAmpersand("Sort by I/O Server &Connection"));
  muByModule = add(sort, "By I/O Server &Type", &TfrmMain::muByModuleClick);
  muByModule->setCheckable(true);
  muByModule->setIcon(TreeIcon(15));
  muByModule->setToolTip(WithoutAmpersand("Sort by I/O Server &Type"));
  add(sort, "Device Expand", &TfrmMain::muExpandClick);
  add(sort, "Device Collapse", &TfrmMain::muCollapseClick);

  QMenu* view = menuBar()->addMenu("View");
  add(view, "Master-Slave List", &TfrmMain::MasterSlaveList1Click);
  // Kept as members so ApplyDebugView can hide these two monitors unless gDebugView is set.
  muTulmarCmd = add(view, "TulmarCmd", &TfrmMain::muTulmarCmdClick);
  muModbusGW = add(view, "ModbusGW", &TfrmMain::muModbusGWClick);

  QMenu* help = menuBar()->addMenu("&Help");
  add(help, "&About", &TfrmMain::muAboutClick);

  // The tool bar reuses the two sort action objects instead of copies, so a click on either
  // surface runs the same handler and shows the same check.
  QToolBar* tools = addToolBar("Tools");
  tools->setMovable(false);
  tools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  tools->addAction(muByConnection);
  tools->addAction(muByModule);
  tools->addSeparator();
  // Import and Export on the tool bar call the same handlers as the File menu entries, including
  // the file choice and the overwrite question.
  QAction* import = tools->addAction("Import");
  connect(import, &QAction::triggered, this, [this] { muImportModuleListClick(); });
  QAction* exportAction = tools->addAction("Export");
  connect(exportAction, &QAction::triggered, this, [this] { muExportModuleListClick(); });

  // Context menus and double-clicks.
  m_pTreePopup = new QMenu(this);
  // The tree popup is opened only for device nodes (see the context-menu handler below), so Delete
  // always starts from a device selection.
  add(m_pTreePopup, "Property", &TfrmMain::ShowNodeProperty);
  m_pTreePopup->addSeparator();
  add(m_pTreePopup, "Delete", &TfrmMain::DelMuItemClick);
  m_pTagPopup = new QMenu(this);
  add(m_pTagPopup, "Property", &TfrmMain::SetTagProperty);

  tvDAC->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tvDAC, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // The root item and empty space get no menu. The item is made current before the popup opens,
    // because Property and Delete read tvDAC->currentItem(), not the clicked position.
    QTreeWidgetItem* item = tvDAC->itemAt(pos);
    if (item == nullptr || item == m_pRootNode) return;
    tvDAC->setCurrentItem(item);
    auto node = PinItemNode(item);
    if (node && node->m_nKind == NODE_KIND_DEVICE) m_pTreePopup->exec(tvDAC->viewport()->mapToGlobal(pos));
  });
  lvTag->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(lvTag, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // The tag popup needs a live node behind the tree's current item; SetTagProperty then finds
    // the tag from lvTag's current row.
    auto node = PinItemNode(tvDAC->currentItem());
    if (node) m_pTagPopup->exec(lvTag->viewport()->mapToGlobal(pos));
  });
  connect(tvDAC, &QTreeWidget::itemDoubleClicked, this, [this] { ShowNodeProperty(); });
  connect(lvTag, &QTreeWidget::itemDoubleClicked, this, [this] { SetTagProperty(); });
  // A new tree selection refills the tag list; tvDACChange ignores the signal while m_bReloading
  // or m_bRebuilding is set.
  connect(tvDAC, &QTreeWidget::currentItemChanged, this, [this] { tvDACChange(); });
}

void TfrmMain::ApplyDebugView() {
  // Any nonzero gDebugView shows the log enable button, the counter panel and the two monitor menu
  // entries; zero hides all four.
  const bool debug = gDebugView.load() != 0;
  btnLogEnable->setVisible(debug);
  pnlP1->setVisible(debug);
  muTulmarCmd->setVisible(debug);
  muModbusGW->setVisible(debug);
}

void TfrmMain::SyncMenuChecks() {
  // Returns early when the menus are not built yet, so SetService and SettingsChanged can run
  // before BuildMenus.
  if (muAutoSave == nullptr) return;
  muAutoSave->setChecked(gAutoSave.load() != 0);
  muAsService->setChecked(m_bAsServiceChecked);
  // A checked service entry is always enabled; when unchecked, the enabled state stays as
  // SetService last set it.
  if (m_bAsServiceChecked) muAsService->setEnabled(true);
  muRegisterOPCServer->setChecked(m_bRegisterOpcChecked);
}

void TfrmMain::UpdateListenMenu() {
  // Without a port object there is no listener, so the Stop Listen entry keeps its text.
  if (!m_pPorts) return;
  muStopListen->setText(QString::fromStdString(m_pPorts->ListenMenuText()));
  UpdateListenState();
}

// Compares with every '&' removed on both sides, so FindAction("Exit") finds "E&xit". Returns the
// first match in findChildren order, or null when none matches.
QAction* TfrmMain::FindAction(const QString& text) const {
  for (QAction* action : findChildren<QAction*>())
    if (WithoutAmpersand(action->text()) == WithoutAmpersand(text)) return action;
  return nullptr;
}

// ---- Questions and dialogs ----

int TfrmMain::ExecDialog(QDialog& dialog) { return dialog.exec(); }

// The window title is used as the message box caption.
void TfrmMain::ShowMessage(const QString& text) { QMessageBox::information(this, windowTitle(), text); }

// filterIndex is both input and output. With filter "A;;B" and index 1, B is preselected. After an
// accept it becomes the index of the filter the user ended on, or -1 if that text is not in the
// list. It is left untouched when the dialog is cancelled.
QString TfrmMain::ChooseFile(bool save, const QString& caption, const QString& filter, int& filterIndex) {
  QFileDialog dialog(this, caption, QString(), filter);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // Overwriting is asked by the command itself.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  const QStringList filters = filter.split(";;");
  if (filterIndex >= 0 && filterIndex < filters.size()) dialog.selectNameFilter(filters[filterIndex]);
  // A cancel or an empty selection returns an empty string, which every caller treats as "do
  // nothing".
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  filterIndex = static_cast<int>(filters.indexOf(dialog.selectedNameFilter()));
  return dialog.selectedFiles().front();
}

// Dialogs get their message boxes and modal runs routed through this window, and share the same
// command context as the menus.
DialogHooks TfrmMain::Hooks() {
  DialogHooks hooks;
  hooks.showMessage = [this](QWidget*, const QString& text) { ShowMessage(text); };
  hooks.exec = [this](QDialog& dialog) { return ExecDialog(dialog); };
  hooks.commands = &m_commands;
  return hooks;
}

// The menu shows its own message; the service manager's reason goes to the log.
bool TfrmMain::InstallService() {
  // Start is tried only after Install succeeds, so error holds the reason from whichever step
  // failed first.
  CObjService service(kServiceName);
  std::string error;
  if (service.Install(error) && service.Start(error)) return true;
  ShowLog(StringFormat("Service %s: %s", kServiceName, error.c_str()), 1);
  return false;
}

void TfrmMain::RemoveService() {
  // A failed removal is only logged, and the caller is not told about it.
  CObjService service(kServiceName);
  std::string error;
  if (!service.Remove(error)) ShowLog(StringFormat("Service %s: %s", kServiceName, error.c_str()), 1);
}

// ---- File ----

void TfrmMain::BeginReload() {
  // m_bReloading is set first, so tvDACChange and UITimer1Timer leave the views alone during the
  // reload. Listening stops without a question, then each worker is woken so it sees m_bStopping.
  m_bReloading = true;
  StopListening(false);
  if (!m_pDevList) return;
  m_pDevList->m_bStopping = 1;
  for (const auto& device : m_pDevList->GetDevices()) device->WakeWorker();
  // The predicate is never true, so this always waits the full kWorkerStopGrace while still
  // handling events.
  platform::WaitWithEvents([] { return false; }, kWorkerStopGrace);
}

void TfrmMain::EndReload() {
  // The stop flag is cleared before listening restarts, so workers resume normally after the
  // reload.
  if (m_pDevList) m_pDevList->m_bStopping = 0;
  EndReloading();
}

void TfrmMain::EndReloading() {
  // Listening restarts and the menu text follows it. m_bReloading is cleared before the rebuild,
  // so the tvDACChange inside RebuildDeviceTree fills the tag list again.
  StartListening();
  UpdateListenMenu();
  m_bReloading = false;
  RefreshDeviceTree();
}

void TfrmMain::muDeleteAllClick() {
  // Only Yes goes on. Of the results, only Busy is reported here; the command itself covers other
  // feedback.
  if (Ask(commands::kDeleteAllQuestion, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) return;
  const commands::Result result = commands::DeleteAllDevices(m_commands, commands::Actor::Window(), true);
  if (result.outcome == commands::Outcome::Busy) ShowMessage(QString::fromStdString(result.text));
}

void TfrmMain::muImportModuleListClick() {
  // Index 0 preselects the .mdb filter. The filter chosen for import is not used afterwards, and
  // the same path is passed as both arguments.
  int filter = 0;
  const QString file = ChooseFile(false, "Import Configuration File", kImportFilter, filter);
  if (file.isEmpty() || !m_pConfig) return;
  const std::string path = file.toStdString();
  const commands::Result result =
      commands::ImportConfiguration(m_commands, commands::Actor::Window(), path, path, true);
  // Any result that is not done shows its text; a completed import shows nothing here.
  if (!result.IsDone()) ShowMessage(QString::fromStdString(result.text));
}

void TfrmMain::muExportModuleListClick() {
  int filter = 0;
  const QString chosen = ChooseFile(true, "Export Configuration File", kExportFilter, filter);
  // The typed suffix is replaced by the one the chosen filter implies. Example: "C:/cfg/plant.dat"
  // with filter 1 becomes "C:/cfg/plant.xlsx". Filter 0, or -1 for an unmatched filter, gives
  // "C:/cfg/plant.mdb".
  if (chosen.isEmpty() || !m_pConfig) return;
  const QFileInfo info(chosen);
  const QString base = info.suffix().isEmpty() ? chosen : chosen.left(chosen.size() - info.suffix().size() - 1);
  const QString path = base + (filter == 1 ? ".xlsx" : ".mdb");
  // The overwrite question is asked here because ChooseFile turns off the file dialog's own
  // confirmation, and it is asked about the final path with the replaced suffix.
  if (QFileInfo::exists(path) &&
      Ask("File already exist.Overwrite?", QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  commands::Result result;
  {
    TfrmWaitSave wait(this);
    wait.ShowAndPaint();
    result = commands::ExportConfiguration(m_commands, commands::Actor::Window(), path.toStdString());
  }
  // The result text is shown whether the export succeeded or failed.
  ShowMessage(QString::fromStdString(result.text));
}

void TfrmMain::muSaveConfigurationClick() {
  commands::Result result;
  {
    // As with export, the wait window closes before the result message is shown.
    TfrmWaitSave wait(this);
    wait.ShowAndPaint();
    result = commands::SaveConfiguration(m_commands, commands::Actor::Window());
  }
  ShowMessage(QString::fromStdString(result.text));
}

void TfrmMain::Exit1Click() { close(); }

// ---- System ----

void TfrmMain::muActiveMessageListenPortClick() {
  // OK moves the listener (commands::SetActiveTagPort).
  TfmMsgPort dialog(this, &m_commands);
  ExecDialog(dialog);
}

// Does nothing without a port object or when not listening. With ask set, any answer but Yes keeps
// the listener running.
void TfrmMain::StopListening(bool ask) {
  if (!m_pPorts || !m_pPorts->IsListening()) return;
  if (ask && Ask("Are you sure want to stop listen?", QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) return;
  m_pPorts->StopListening();
}

void TfrmMain::StartListening() {
  if (m_pPorts) m_pPorts->StartListening();
}

void TfrmMain::muStopListenClick() {
  // Acts as a toggle. While listening, stopping needs a Yes; while stopped, listening starts
  // without a question. The menu text is refreshed even when the answer is No.
  if (!m_pPorts) return;
  const bool listening = m_pPorts->IsListening();
  if (!listening || Ask(commands::kStopListenQuestion, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
    commands::SetListening(m_commands, commands::Actor::Window(), !listening, true);
  UpdateListenMenu();
}

// The Output Control Timeout entry opens the same timeout dialog as muModbusTMSetClick.
void TfrmMain::SocketTimeout1Click() { muModbusTMSetClick(); }

void TfrmMain::muModbusTMSetClick() {
  // The timeout dialog also gets the device list, which is null when no list exists.
  TfmTimeout dialog(m_pDevList.get(), this, &m_commands);
  ExecDialog(dialog);
}

void TfrmMain::muHBTolerabceClick() {
  TfmHBTolerance dialog(this, &m_commands);
  ExecDialog(dialog);
}

void TfrmMain::muAutoSaveClick() {
  // Asks the command for the opposite of the current global. The check is then read back from
  // gAutoSave, so it shows what the command actually stored, even if the change did not take.
  commands::SetAutoSave(m_commands, commands::Actor::Window(), gAutoSave.load() == 0);
  muAutoSave->setChecked(gAutoSave.load() != 0);
}

void TfrmMain::muLogSetClick() {
  TfrmLogSetting dialog(this, Hooks());
  ExecDialog(dialog);
}

void TfrmMain::muAsServiceClick() {
  // Requests the opposite of the stored flag; the flag and the menu check are not changed here,
  // only through SetService.
  const commands::Result result =
      commands::SetRunAsService(m_commands, commands::Actor::Window(), !m_bAsServiceChecked, true);
  if (!result.IsDone()) ShowMessage(QString::fromStdString(result.text));
}

// Registration needs no confirmation, and its result is not shown by the window.
void TfrmMain::muRegisterOPCServerClick() { commands::RegisterOpcServer(m_commands, commands::Actor::Window()); }

void TfrmMain::Unregister1Click() {
  // Only a Yes answer unregisters; the command then gets the window as its actor.
  if (Ask(commands::kUnregisterQuestion, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) return;
  commands::UnregisterOpcServer(m_commands, commands::Actor::Window(), true);
}

void TfrmMain::OnSelectNic() { ShowNicDialog(); }
void TfrmMain::OnOpcUaSecurity() {
  TSecurityDialog dialog(this, {}, &m_commands);
  ExecDialog(dialog);
}
void TfrmMain::OnMqttSettings() {
  TfrmMqttSettings dialog(this, Hooks());
  ExecDialog(dialog);
}
void TfrmMain::MasterSlaveList1Click() { ShowMasterSlaveList(); }
void TfrmMain::muTulmarCmdClick() { ShowAdminCmdMonitor(); }
void TfrmMain::muModbusGWClick() { ShowModbusGwMonitor(); }

// ---- Help ----

void TfrmMain::muAboutClick() {
  TfmAbout dialog(this);
  ExecDialog(dialog);
}

// ---- Tree and tag list commands ----

void TfrmMain::DelMuItemClick() {
  // Works only on a device node while a device list exists; any other selection leaves the command
  // unused.
  auto node = PinItemNode(tvDAC->currentItem());
  if (!node || node->m_nKind != NODE_KIND_DEVICE || !m_pDevList) return;
  if (Ask(commands::kDeleteDeviceQuestion, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) return;
  // The local pin is dropped after the cast, so only device holds this handler's reference while
  // the delete command runs.
  auto device = std::static_pointer_cast<CDEVICE>(std::shared_ptr<CNODE>(node));
  node.reset();
  const commands::Result result = commands::DeleteDevice(m_commands, commands::Actor::Window(), device, true);
  if (result.outcome == commands::Outcome::Busy) ShowMessage(QString::fromStdString(result.text));
}

void TfrmMain::ShowNodeProperty() {
  // Device and group nodes open their own property dialogs; any other kind returns without a
  // dialog.
  auto node = PinItemNode(tvDAC->currentItem());
  if (!node) return;
  std::shared_ptr<CNODE> result;
  if (node->m_nKind == NODE_KIND_DEVICE) {
    TfrmDevProperty dialog(this, std::static_pointer_cast<CDEVICE>(node), Hooks());
    // The local pin is released before the modal run, so this handler keeps no extra reference to
    // the node while the dialog is open.
    node.reset();
    if (ExecDialog(dialog) != QDialog::Accepted) return;
    result = dialog.GetResultNode();
  } else if (node->m_nKind == NODE_KIND_GROUP) {
    TfrmGrpProperty dialog(this, std::static_pointer_cast<CGROUP>(node), Hooks());
    node.reset();
    if (ExecDialog(dialog) != QDialog::Accepted) return;
    result = dialog.GetResultNode();
  } else {
    return;
  }
  // The tree is rebuilt only after an accepted dialog. The node the dialog returns is then
  // selected and expanded, if it is still in the tree.
  RefreshDeviceTree();
  if (result) SelectDeviceNode(result.get());
}

void TfrmMain::SetTagProperty() {
  // A node and a current tag row are both needed; without either nothing opens.
  auto node = PinItemNode(tvDAC->currentItem());
  QTreeWidgetItem* row = lvTag->currentItem();
  if (!node || row == nullptr) return;
  // The row's tag, looked up again in the node's list.
  const auto* key = reinterpret_cast<const CTAG*>(row->data(0, Qt::UserRole).value<quintptr>());
  // The stored address is used only as a key against the node's current tag list and is never
  // dereferenced. A tag removed since the row was filled finds no match and opens no dialog.
  std::shared_ptr<CTAG> tag;
  for (const auto& candidate : node->GetTags())
    if (candidate.get() == key) tag = candidate;
  if (!tag) return;
  TfrmTagProperity dialog(this, node, tag, Hooks());
  ExecDialog(dialog);
  // The tag list is refreshed only after an accepted dialog while the device list exists.
  if (!dialog.IsAccepted() || !m_pDevList) return;
  // A worker may hold the tree mutex while it waits for this thread: the
  // wait keeps handling events and never blocks on the mutex.
  std::recursive_mutex& treeMutex = m_pDevList->GetTreeMutex();
  while (!treeMutex.try_lock()) platform::WaitWithEvents([] { return false; }, std::chrono::milliseconds(10));
  // The lock is retried every 10 ms while events are handled. Exceptions from the refill are
  // swallowed so that the unlock below is always reached.
  try {
    tvDACChange();
  } catch (...) {
  }
  // Releases the single lock taken by the loop above.
  treeMutex.unlock();
}

// ---- The commands' side of the window (commands::IServerHost) ----

bool TfrmMain::IsListening() const { return m_pPorts && m_pPorts->IsListening(); }

void TfrmMain::ChangeActiveTagPort(int newPort, int oldPort) {
  // Moves the listener from oldPort to newPort; without a port object the call does nothing.
  if (m_pPorts) m_pPorts->ChangeActiveTagPort(newPort, oldPort);
}

void TfrmMain::SettingsChanged() {
  // Brings the menu checks and the listen entry text back in line after a command changed
  // settings.
  SyncMenuChecks();
  UpdateListenMenu();
}

commands::IServerHost::ServiceState TfrmMain::Service() const {
  // Reports the enabled state from the menu action, so it reads false before BuildMenus has
  // created it.
  return ServiceState{m_bAsServiceChecked, muAsService != nullptr && muAsService->isEnabled(), m_bRegisterOpcChecked};
}

void TfrmMain::SetService(const ServiceState& state) {
  // The flags are stored before SyncMenuChecks reads them. SyncMenuChecks then forces the service
  // entry enabled again whenever asService is set, whatever asServiceEnabled said.
  m_bAsServiceChecked = state.asService;
  m_bRegisterOpcChecked = state.registered;
  if (muAsService != nullptr) muAsService->setEnabled(state.asServiceEnabled);
  SyncMenuChecks();
}

void TfrmMain::UnregisterOpc() { UnregisterServer(kServerClsid, kProgId); }

// ---- The commands' side of the window (commands::ITreeHost) ----

void TfrmMain::TreeChanged(const CNODEBASE* select) {
  // Rebuilds in the current sort order and selects the given node, if any, before the tag list is
  // refilled under the tree lock.
  RefreshDeviceTree();
  if (select != nullptr) SelectDeviceNode(select);
  if (!m_pDevList) return;
  // As after the tag dialog: the wait keeps handling events and never
  // blocks on the tree mutex a worker may hold.
  std::recursive_mutex& treeMutex = m_pDevList->GetTreeMutex();
  while (!treeMutex.try_lock()) platform::WaitWithEvents([] { return false; }, std::chrono::milliseconds(10));
  // Same lock loop as in SetTagProperty: polled every 10 ms with events handled, exceptions
  // swallowed, one unlock.
  try {
    tvDACChange();
  } catch (...) {
  }
  treeMutex.unlock();
}

// Goes through RebuildDeviceTree, so the new sort type is also stored in the registry and shown as
// the menu check.
void TfrmMain::SetSortType(int sortType) { RebuildDeviceTree(sortType); }

// ---- Tray icon ----

void TfrmMain::AddTrayIcon() {
  // Returns if the icon is already shown or the platform has no tray. The icon object is created
  // once and reused after RemoveTrayIcon.
  if (m_bTrayIcon || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  if (m_pTrayIcon == nullptr) {
    m_pTrayIcon = new QSystemTrayIcon(TreeIcon(kHostIcon), this);
    connect(m_pTrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // Only a double-click is forwarded, as a left double-click message to WMTrayIcon; other
      // activations are ignored.
      if (reason == QSystemTrayIcon::DoubleClick) WMTrayIcon(0, kTrayLeftDoubleClick);
    });
  }
  m_pTrayIcon->setToolTip(windowTitle());
  m_pTrayIcon->show();
  // m_bTrayIcon records whether the icon really became visible, not merely that show() was called.
  m_bTrayIcon = m_pTrayIcon->isVisible();
}

void TfrmMain::RemoveTrayIcon() {
  // Hides the icon but keeps the object, so a later AddTrayIcon shows it again.
  if (!m_bTrayIcon) return;
  m_pTrayIcon->hide();
  m_bTrayIcon = false;
}

void TfrmMain::AppMinimize() {
  if (!m_bTrayIcon) AddTrayIcon();
}

void TfrmMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // The base handler runs first. Minimizing adds the tray icon only once m_pLog exists.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && m_pLog) AppMinimize();
}
