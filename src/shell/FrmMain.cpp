/*
 * The server's main window: the constructor resets the process-wide switches, reads the OPC UA
 * options and the service switch, and builds the widgets and timers; FormCreate, which the
 * constructor does not call, creates the log, device list, OPC callbacks, gateway port factories,
 * publisher and console and starts two timers. The first show starts the configuration loader,
 * whose end posts ConfigTimer1; that handler starts the OPC layer, the listeners and the search
 * responder and marks start-up done. A close runs through CloseWindow, FormCloseQuery and
 * FormClose, which tears everything down in a fixed order. Stop requests from the instance socket
 * keep their replies until FinishPendingStops answers them, once no close is under way.
 */
#include "shell/FrmMain.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSplitter>
#include <QStatusBar>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "base/SharedDefs.h"
#include "opcua/ItemListener.h"
#include "opcua/Toolkit.h"
#include "opcua/UaLog.h"
#include "platform/HomeFolder.h"
#include "platform/InstanceChannel.h"
#include "platform/MainThread.h"
#include "platform/SettingsStore.h"
#include "platform/TimeUtil.h"
#include "shell/FmNic.h"
#include "shell/GatewayMonitors.h"
#include "shell/HostNic.h"
#include "shell/MqttPanel.h"
#include "shell/ObjService.h"
#include "shell/TreeIcons.h"
#include "shell/WindowMessages.h"
#include "tree/OpcProc.h"
#include "tree/TagProcessThread.h"

namespace {

constexpr const char* kCaption = "Vandrel Corvel OPC Server";
constexpr const char* kDescription = "VANDREL CORVEL OPC SERVER";
constexpr const char* kVendor = "Vandrel Inc.";
constexpr int kTimerClkMs = 950;
// ConfigTimer1 is single-shot: it runs the end of start-up from the event loop shortly after the
// loader's end has been posted.
constexpr int kConfigTimerMs = 10;
// Every 40 seconds tmMonitorSlaveTimer lets the slave monitor check for time-outs.
constexpr int kMonitorSlaveMs = 40000;
constexpr int kUITimerMs = 1000;
// The unit id the gateway gives the requests it forwards to a cellular device.
constexpr int kSlaveUnitId = 1;
constexpr int kDefaultOpcUaPort = 4840;

// The position in this list is the column index used in BuildWindow: Value is 2, Channel 4, Active
// Tag 9.
const char* const kTagColumns[] = {"Tag Name", "Description", "Value", "Status", "Channel",
                                   "Quality",  "R/W",         "Unit",  "Type",   "Active Tag"};

}  // namespace

TfrmMain::TfrmMain(const std::vector<std::string>& args, bool headless)
    : QMainWindow(nullptr), m_args(args), m_bHeadless(headless) {
  // Each construction resets these process-wide switches and counters before anything below reads
  // them.
  gDeviceNameCounter = 0;
  gTestMode = 0;
  gEnableSystemLog = 0;
  gSaveLog = 0;
  gShowLog = 0;
  gDebugView = 0;
  gDebugJoltaPardo = 0;
  gDebugMirra = 0;
  gDebugPardoSlot = 0;
  gTimeout9500 = 3000;
  gServiceMode = 0;
  gShuttingDown = 0;

  // Every RegRead in this constructor reads from the System key, which is derived from the root.
  gRegKeyRoot = "SOFTWARE\\VANDREL\\CorvelOPC";
  gRegKeySystem = gRegKeyRoot + "\\System";

  // The OPC layer takes its options before any of its registration calls.
  int port = RegReadInt(gRegKeySystem, "OPC UA Port", kDefaultOpcUaPort);
  // A port of 0 or 70000, say, falls back to 4840; the line waits in m_deferredLines because the
  // log exists only once FormCreate has run.
  if (port < 1 || port > 65535) {
    m_deferredLines.push_back(StringFormat("OPC UA Port %d is not a port; %d is used", port, kDefaultOpcUaPort));
    port = kDefaultOpcUaPort;
  }
  gOpcUaPort = port;
  opcua::ServerOptions options;
  options.classId = kServerClsid;
  // After the range check the port fits in 16 bits, so the cast keeps its value.
  options.port = static_cast<uint16_t>(port);
  // Role of clients without a user name: 0 refused, 1 observer, 2 operator.
  options.anonymousAccess = RegReadInt(gRegKeySystem, "Anonymous Access", 1);
  // Security policies offered, by name, separated by commas; empty: all.
  options.securityPolicies = RegReadString(gRegKeySystem, "OPC UA Security Policies", "");
  // A client of an authority without a revocation list: 0 let in, 1 refused.
  options.rejectUnknownRevocation = RegReadInt(gRegKeySystem, "Reject Unknown Revocation", 0);
  opcua::SetServerOptions(options);

  // A service start marks service mode from the beginning and adds the local service keys when
  // they are missing.
  if (ParseCommandLine(m_args) == CommandSwitch::kService) {
    gServiceMode = 1;
    if (!IsLocalServiceRegistered()) AddLocalServiceKeysToRegistry(kServiceName);
    m_bAsServiceChecked = true;
  }

  const std::string name = ReadComputerName();
  // An empty computer name leaves gHostName as it was.
  if (!name.empty()) gHostName = name;

  m_pDM = std::make_unique<TDMOD>();
  BuildWindow();
  TimerClk.setInterval(kTimerClkMs);
  connect(&TimerClk, &QTimer::timeout, this, [this] { TimerClkTimer(); });
  ConfigTimer1.setInterval(kConfigTimerMs);
  ConfigTimer1.setSingleShot(true);
  connect(&ConfigTimer1, &QTimer::timeout, this, [this] { ConfigTimer1Timer(); });
  tmMonitorSlave.setInterval(kMonitorSlaveMs);
  connect(&tmMonitorSlave, &QTimer::timeout, this, [this] { tmMonitorSlaveTimer(); });
  UITimer1.setInterval(kUITimerMs);
  connect(&UITimer1, &QTimer::timeout, this, [this] { UITimer1Timer(); });
}

TfrmMain::~TfrmMain() {
  // A window that never closed (a registration run, an error) still ends
  // every thread it started.
  if (!m_bTornDown && m_pLog) FormClose();
  // Replies queued by a stop request are answered even when the window is destroyed without a
  // close, so their senders do not wait out their own time limit.
  FinishPendingStops();
}

void TfrmMain::BuildWindow() {
  setWindowTitle(kCaption);
  tvDAC = new QTreeWidget();
  tvDAC->setHeaderHidden(true);
  // Every entry is one line with an icon: the view need not measure each row.
  tvDAC->setUniformRowHeights(true);
  lvTag = new QTreeWidget();
  lvTag->setRootIsDecorated(false);
  lvTag->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvTag->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvTag->setUniformRowHeights(true);
  lvTag->setSortingEnabled(true);
  lvTag->sortByColumn(0, Qt::AscendingOrder);
  QStringList columns;
  for (const char* column : kTagColumns) columns << column;
  lvTag->setHeaderLabels(columns);
  // Value and Channel right-aligned, Active Tag centred.
  lvTag->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  lvTag->headerItem()->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
  lvTag->headerItem()->setTextAlignment(9, Qt::AlignCenter);
  moLog = new QPlainTextEdit();
  moLog->setReadOnly(true);
  moLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  auto* logPanel = new QWidget();

  auto* views = new QSplitter(Qt::Horizontal);
  views->addWidget(tvDAC);
  views->addWidget(lvTag);
  views->setStretchFactor(1, 3);
  auto* main = new QSplitter(Qt::Vertical);
  main->addWidget(views);
  BuildLogPanel(logPanel);
  main->addWidget(logPanel);
  main->setStretchFactor(0, 3);
  setCentralWidget(main);
  BuildMenus();

  pnlDeviceCnt = new QLabel();
  pnlConnects = new QLabel();
  pnlClient = new QLabel();
  pnlPort = new QLabel();
  pnlTimer = new QLabel();
  pnlMqtt = new QLabel();
  // The MQTT panel stays hidden until TimerClkTimer finds a publisher.
  pnlMqtt->setVisible(false);
  // This is the bar's left-to-right order, which differs from StatusPanel's index order, where
  // pnlMqtt is index 5.
  for (QLabel* panel : {pnlDeviceCnt, pnlConnects, pnlClient, pnlMqtt, pnlPort, pnlTimer})
    statusBar()->addPermanentWidget(panel);
}

// Questions are asked only with a visible window outside service mode; otherwise FormCloseQuery
// takes its silent path.
bool TfrmMain::CanAsk() const { return !m_bHeadless && gServiceMode.load() == 0; }

QMessageBox::StandardButton TfrmMain::Ask(const QString& text, QMessageBox::StandardButtons buttons) {
  return QMessageBox::question(this, windowTitle(), text, buttons);
}

// ---- Creation ----

bool TfrmMain::FormCreate() {
  // An installed service is started first; when it starts, this process runs in service mode from
  // here on.
  if (gServiceMode.load() == 0) StartServiceIfInstalled();

  // The registration switches only write or remove the registration and return false;
  // m_bRegistrationFailed tells whether that worked.
  switch (ParseCommandLine(m_args)) {
    case CommandSwitch::kRegServer:
      m_bRegistrationFailed = !RegisterOpcServer();
      if (m_bRegistrationFailed)
        std::fprintf(stderr, "CORVELOPC: the registration could not be written to %s\n",
                     platform::SettingsStore::DefaultPath().c_str());
      return false;
    case CommandSwitch::kUnregServer:
      m_bRegistrationFailed = !UnregisterServer(kServerClsid, kProgId);
      if (m_bRegistrationFailed)
        std::fprintf(stderr, "CORVELOPC: the registration could not be removed from %s\n",
                     platform::SettingsStore::DefaultPath().c_str());
      return false;
    default:
      break;
  }

  if (IsOpcServerRegistered())
    m_bRegisterOpcChecked = true;
  else
    RegisterOpcServer();

  gExeFolder = platform::HomeFolder();
  ReadIniSwitches(HomeFile("CORVELOPC.ini"));

  m_bInitDone = false;
  m_bCloseNoAsk = false;
  gLogActive = 1;

  // From here ShowLog has a log: the lines deferred by the constructor and StartServiceIfInstalled
  // are shown in their order, then dropped.
  m_pLog = std::make_unique<CLog>(this);
  gLog = m_pLog.get();
  gEnableSystemLog = 1;
  // Both thread singletons are made now; FormClose stops and deletes them.
  CTagProcessThread::GetInstance();
  CObjectEraseThread::GetInstance();
  for (const std::string& line : m_deferredLines) ShowLog(line, 1);
  m_deferredLines.clear();
  // The OPC layer's own diagnostics (refused connections, bad messages).
  opcua::SetLogSink([](const char* line) { ShowLog(line, 1); });

  m_pDevList = std::make_unique<CIODEVLIST>(this, "Quillon");
  m_pOpcProc = std::make_unique<COPCPROC>(m_pDevList.get());
  // The tags the device workers make register in the callbacks' item map.
  m_pDevList->SetItemMap(&m_pOpcProc->GetItemMap());
  m_pConfig = std::make_unique<CConfigTreeAdapter>(*m_pDevList, m_pDM.get(), &m_pOpcProc->GetItemMap());
  m_pConfig->onRebuildView = [this] { RefreshDeviceTree(); };
  m_pConfig->onRedrawTree = [this] { RefreshDeviceTree(); };
  m_pConfig->onStartupLoadEnded = [this] { StartupLoadEnded(); };
  // The command context reaches the list, data module, configuration and this window as tree and
  // server; FormClose clears devList and config before freeing them.
  m_commands.devList = m_pDevList.get();
  m_commands.dm = m_pDM.get();
  m_commands.config = m_pConfig.get();
  m_commands.homeFolder = platform::HomeFolder();
  m_commands.tree = this;
  m_commands.server = this;
  m_pMonitorSlave = std::make_unique<CMonitorSocketSlaveDevice>();
  m_pPorts = std::make_unique<CServerPorts>(m_pDevList.get());
  m_pSlaveMap = std::make_unique<CPortSlaveMap>(m_pPorts->m_mapSlaveSockets);
  // Each accepted gateway connection gets its device from these factories; slave devices use
  // kSlaveUnitId and share the monitor and the slave map, which is why FormClose closes every port
  // before freeing those two.
  m_pPorts->SetPortObjectFactory(PortKind::kSlave, [this](std::shared_ptr<IConnectionSender> connection) {
    return std::make_shared<CSlavePortObject>(
        CSocketSlaveDevice::Create(std::move(connection), kSlaveUnitId, m_pMonitorSlave.get(), m_pSlaveMap.get()));
  });
  m_pPorts->SetPortObjectFactory(PortKind::kMaster, [this](std::shared_ptr<IConnectionSender> connection) {
    return std::make_shared<CMasterPortObject>(CSocketMasterDevice::Create(std::move(connection), m_pSlaveMap.get()));
  });
  m_pPorts->SetPortObjectFactory(PortKind::kCommand, [this](std::shared_ptr<IConnectionSender> connection) {
    return std::make_shared<CAdminPortObject>(CSocketAdminCmd::Create(std::move(connection), m_pSlaveMap.get()));
  });
  // Every change of the listen state redraws the port panel.
  m_pPorts->SetListenStateHandler([this] { UpdateListenState(); });
  m_pPorts->SetEraseSink([this](std::unique_ptr<EraseItem> item) {
    // Owned by the queued call: dropped with it if the window goes first.
    auto holder = std::make_shared<std::unique_ptr<EraseItem>>(std::move(item));
    QPointer<TfrmMain> window(this);
    platform::PostToMainThread([window, holder] {
      if (window) window->WMEraseObject(std::move(*holder));
    });
  });

  // The sort type read here is kept in m_nSortType.
  m_nSortType = ReadRegistrySettings();
  CreatePublisher();
  CreateConsole();

  PrepareLogFolder();
  SelectHostNic();
  m_pSearch = std::make_unique<CUdpSearchResponder>();

  RefreshDeviceTree();

  SetServerVersion(static_cast<uint16_t>(gMajorVer), static_cast<uint16_t>(gMinorVer),
                   static_cast<uint16_t>(gCheckVer));
  SetVendorInfo(kVendor);

  // Only the port numbers are set here; the listeners start in ConfigTimer1Timer once the
  // configuration has loaded.
  m_pPorts->SetPort(PortKind::kActiveTag, gActiveTagPort.load());
  m_pPorts->SetPort(PortKind::kMaster, gMasterPort.load());
  UpdateListenState();

  ApplyDebugView();
  SyncMenuChecks();
  AddTrayIcon();

  // UITimer1 is not started here; it waits for ConfigTimer1Timer.
  TimerClk.start();
  tmMonitorSlave.start();
  return true;
}

void TfrmMain::StartServiceIfInstalled() {
  CObjService service(kServiceName);
  // Nothing happens when no service is installed.
  if (!service.IsInstalled()) return;
  if (!IsLocalServiceRegistered()) AddLocalServiceKeysToRegistry(kServiceName);
  std::string error;
  if (service.Start(error)) {
    gServiceMode = 1;
    m_bAsServiceChecked = true;
    return;
  }
  // The program goes on as a plain server.
  const std::string line = StringFormat("Service %s could not be started: %s", kServiceName, error.c_str());
  // The failure reaches the log later with the other deferred lines; without a window it also goes
  // to standard error now, since that path has no log yet.
  m_deferredLines.push_back(line);
  if (m_bHeadless) m_stderrSink.AddLogLine(line, 1);
}

bool TfrmMain::RegisterOpcServer() {
  const std::string path = platform::ProgramPath();
  const bool ok = UpdateRegistry(kServerClsid, kProgId, kDescription, path.c_str());
  // m_bRegisterOpcChecked is set only when the write succeeded.
  if (ok) m_bRegisterOpcChecked = true;
  return ok;
}

void TfrmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  FormShow();
}

void TfrmMain::FormShow() {
  // The tray icon is retried on every show; the loader starts only on the first show after
  // FormCreate, since m_pLog exists only then and m_bShown blocks a second start.
  if (!m_bTrayIcon && m_pLog) AddTrayIcon();
  if (m_bShown || !m_pLog) return;
  m_bShown = true;
  ShowLog("Corvel OPC Server initializes successfully", 1);
  StartConfigLoader();
}

void TfrmMain::StartConfigLoader() {
  m_pConfigThread = std::make_unique<CCONFIGThread>(m_pConfig.get(), m_pDM.get(), m_pConfig.get());
  m_pConfigThread->Start();
}

void TfrmMain::StartupLoadEnded() {
  QPointer<TfrmMain> window(this);
  // Posted so that the timer starts on the main thread whichever thread reports the end; QPointer
  // drops the call when the window is already gone.
  platform::PostToMainThread([window] {
    if (window) window->ConfigTimer1.start();
  });
}

void TfrmMain::ConfigTimer1Timer() {
  ConfigTimer1.stop();
  // The loader has ended; this only joins its thread.
  m_pConfigThread.reset();
  // The OPC layer starts only after the configuration has loaded, with gServerRate as its rate.
  InitWTOPCsvr(kServerClsid, static_cast<uint32_t>(gServerRate.load()));
  if (m_pPublisher) m_pPublisher->Start();
  StartConsole();
  // New device names count on from the number of devices loaded.
  gDeviceNameCounter = static_cast<int>(DeviceCount());
  m_bInitDone = true;
  m_pPorts->StartActiveTagListener();
  m_pPorts->StartGatewayListeners();
  m_pPorts->StartAdminCmdListener();
  StartSearchResponder();
  UpdateListenMenu();
  UITimer1.start();
  // A stop requested during start-up (RequestStop set m_bStopPending) is carried out now, queued
  // so that this handler returns first.
  if (m_bStopPending)
    QMetaObject::invokeMethod(
        this, [this] { CloseWindow(); }, Qt::QueuedConnection);
}

// ---- Device list ----

size_t TfrmMain::DeviceCount() { return m_pDevList ? m_pDevList->GetDeviceCount() : 0; }

void TfrmMain::PostDeviceStateChanged(std::weak_ptr<CDEVICE> device) {
  // Message 1054, posted: any thread, never waits; dropped when the window
  // is gone before it runs.
  platform::PostToMainThread([window = QPointer<TfrmMain>(this), device = std::move(device)] {
    if (window) window->WMDeviceState(device);
  });
}

void TfrmMain::PostRefreshTags() {
  // Message 1055, posted.
  platform::PostToMainThread([window = QPointer<TfrmMain>(this)] {
    if (window) window->WMRefreshTags();
  });
}

std::shared_ptr<IGatewaySlave> TfrmMain::FindSlaveDeviceByMac(const uint8_t mac[6]) {
  // The six-byte MAC becomes a 64-bit key for the slave map lookup.
  return FindSlaveInMap(m_pSlaveMap.get(), MacToInt64(mac));
}

// ---- Closing ----

bool TfrmMain::CloseWindow() {
  // Once torn down a close is always granted, so later close events go straight through.
  if (m_bTornDown) return true;
  // Events run during a close (questions, the waits of the teardown) may
  // bring another request: the one under way decides.
  if (m_bClosing) return false;
  m_bClosing = true;
  // A granted close tears down, hides the window and ends the event loop; a refused one leaves
  // everything running.
  const bool granted = FormCloseQuery();
  if (granted) {
    FormClose();
    hide();
    QCoreApplication::quit();
  }
  // m_bClosing is cleared before FinishPendingStops, which does nothing while it is set, so
  // replies queued during the close are answered here whether or not it was granted.
  m_bClosing = false;
  FinishPendingStops();
  return granted;
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  if (m_bTornDown || CloseWindow())
    event->accept();
  else
    event->ignore();
}

bool TfrmMain::FormCloseQuery() {
  // In service mode a close only hides the window and is refused; WMServiceStopping and
  // RequestStop clear gServiceMode first so their close gets through.
  if (gServiceMode.load() != 0) {
    // A service's window only goes out of sight.
    if (!m_bTrayIcon) AddTrayIcon();
    hide();
    return false;
  }
  // No close is granted before start-up has ended.
  if (!m_bInitDone) return false;

  bool save = false;
  const bool ask = !m_bCloseNoAsk && CanAsk();
  // The silent path turns autosave off, asks connected clients to disconnect and always saves.
  if (!ask) {
    gAutoSave = 0;
    if (NumbrClientConnections() > 0) RequestDisconnect();
    save = true;
  } else {
    if (Ask("Exit Corvel OPC Server, Are you sure?", QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
      return false;
    gAutoSave = 0;
    const uint32_t clients = NumbrClientConnections();
    if (clients > 0) {
      const QString text = QString::fromStdString(
          StringFormat("%d clients are current connected to this server,Exit anyway?", static_cast<int>(clients)));
      if (Ask(text, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) return false;
      RequestDisconnect();
    }
    save = Ask("Are you sure want to save the configuration?", QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    // gShuttingDown and the stopped clock are undone if the user cancels after a failed save.
    gShuttingDown = 1;
    TimerClk.stop();
  }

  // Answering No to the save question closes without saving.
  if (!save) return true;
  m_pPorts->StopActiveTagListener();
  // The save is marked as the user's only when questions were asked.
  const auto origin = ask ? CDBCONTROL::SaveOrigin::User : CDBCONTROL::SaveOrigin::Automatic;
  std::string error;
  const char* question = "Failed to save configuration file?";
  try {
    // A false return and a thrown exception both reach the failure path; an exception gives its
    // message as the reason and a different question.
    if (SaveConfiguration(origin, error)) return true;
  } catch (const std::exception& e) {
    error = e.what();
    question = "Catch Failed to save configuration file?";
  }
  const std::string path = HomeFile("OPC.mdb");
  const std::string line = "The configuration could not be saved to " + path + ": " +
                           (error.empty() ? std::string("no reason given") : error) + "; " + path +
                           " is left as it was";
  ShowLog(line, 1);
  // With a user, Cancel keeps the program running and restarts the clock; Ignore, or no user at
  // all, closes anyway with m_bSaveFailed set, which FinishPendingStops turns into kStopNotSaved.
  if (ask && Ask(question, QMessageBox::Cancel | QMessageBox::Ignore) != QMessageBox::Ignore) {
    gShuttingDown = 0;
    TimerClk.start();
    return false;
  }
  // The close goes on without the configuration: standard error (a service
  // manager's journal) says so too, and the exit code is not 0. Without a
  // window every log line goes there already.
  m_bSaveFailed = true;
  if (!m_bHeadless) m_stderrSink.AddLogLine(line, 1);
  return true;
}

bool TfrmMain::SaveConfiguration(CDBCONTROL::SaveOrigin origin, std::string& error) {
  CDBCONTROL db(m_pDM.get(), m_pConfig.get(), nullptr, HomeFile("OPC.mdb"), CDBCONTROL::MODE_CREATE);
  // A database that did not open and a save that failed both return false with the database's last
  // error.
  if (db.IsOpened() && db.SaveAll(origin)) return true;
  error = db.LastError();
  return false;
}

void TfrmMain::WaitForThreadEnd(const std::function<void()>& waitFor) {
  // The thread may be waiting for the main thread: keep its events running.
  std::atomic<bool> done{false};
  std::thread waiter;
  try {
    // The helper thread does the blocking wait while the main thread runs events until done is
    // set; the join then only collects a thread that has finished.
    waiter = std::thread([&] {
      waitFor();
      done = true;
    });
  } catch (const std::system_error&) {
    // No thread may be made (a start that failed for want of one): wait
    // here.
    waitFor();
    return;
  }
  // The one-year limit works as no limit: the wait ends when done is set.
  platform::WaitWithEvents([&] { return done.load(); }, std::chrono::hours(24 * 365));
  waiter.join();
}

void TfrmMain::FormClose() {
  // These flags are set first, so TimerClkTimer and WMEraseObject ignore work that is still posted
  // meanwhile.
  gShuttingDown = 1;
  gAutoSave = 0;
  TimerClk.stop();
  ConfigTimer1.stop();
  tmMonitorSlave.stop();
  UITimer1.stop();
  // The log stays on to the end of the teardown: the lines of the parts
  // that stop (the OPC layer's last counts among them) still reach it.
  StopConsole();

  if (m_pConfigThread) {
    // The loader may be waiting for the main thread to redraw the tree.
    m_pConfigThread->RequestStop();
    WaitForThreadEnd([this] { m_pConfigThread->Stop(); });
    m_pConfigThread.reset();
  }
  // Every gateway connection is shut down here, while the slave map and the
  // monitor they use still exist.
  m_pSearch.reset();
  if (m_pPorts) m_pPorts->CloseAll();
  m_pPorts.reset();
  m_pSlaveMap.reset();

  // Either singleton may be null; each step below checks it.
  CTagProcessThread* publication = gTagProcessThread.load();
  CObjectEraseThread* eraser = gObjectEraseThread.load();
  // The publication thread is only told to stop here; it is waited for after the eraser has ended
  // and been deleted.
  if (publication) publication->Stop();
  if (eraser) {
    eraser->Stop();
    WaitForThreadEnd([eraser] { eraser->WaitFor(); });
    CObjectEraseThread::DeleteInstance();
  }
  // What the publication thread handed over is what the broker gets: the
  // publisher lets go of the items before the devices take them away, so
  // that their removal is no change of the configuration.
  if (publication) WaitForThreadEnd([publication] { publication->WaitFor(); });
  StopPublisher();
  // Every tag removes its item from the item map on the way, so the
  // callback object still exists; it no longer reaches the list.
  if (m_pOpcProc) m_pOpcProc->DetachDeviceList();
  // The command context loses its pointers before the list and configuration are freed, so a
  // command that runs later finds them null.
  m_commands.devList = nullptr;
  m_commands.config = nullptr;
  m_pDevList.reset();
  m_pConfig.reset();
  // The publication thread is waited for once more after the devices are gone, and only then
  // deleted.
  if (publication) {
    WaitForThreadEnd([publication] { publication->WaitFor(); });
    CTagProcessThread::DeleteInstance();
  }
  // The OPC layer is shut down before its callback object is freed.
  UninitWTOPCsvr();
  m_pOpcProc.reset();
  FreeNicLists();
  // The OPC diagnostics sink calls ShowLog, so it is removed before the log ends.
  opcua::SetLogSink(nullptr);
  m_pMonitorSlave.reset();
  if (m_pDM) m_pDM->ADOConn1.Close();
  EndLog();
  RemoveTrayIcon();
  // From here CloseWindow, closeEvent and the destructor skip the teardown.
  m_bTornDown = true;
}

void TfrmMain::EndLog() {
  if (m_pLog) {
    // No thread may add a line from here on; the queued ones go out.
    gLog = nullptr;
    m_pLog->Stop();
    m_pLog.reset();
    // The view is saved only when gSaveLog is on and the view is not empty.
    if (gSaveLog.load() != 0 && !moLog->toPlainText().isEmpty()) SaveLogView();
  }
  gLogActive = 0;
}

void TfrmMain::FinishPendingStops() {
  // Nothing is answered while a close is under way; swapping the replies out first keeps a stop
  // request that arrives during a reply out of the vector being walked.
  if (m_bClosing) return;
  std::vector<Reply> replies;
  replies.swap(m_pendingStopReplies);
  // The service host reads kStopNotSaved as a stop that failed; it is sent once any save has
  // failed in this window.
  for (auto& reply : replies) reply(m_bSaveFailed ? platform::kStopNotSaved : platform::kStopAnswered);
}

// ---- Messages ----

void TfrmMain::HandleInstanceMessage(const platform::InstanceMessage& msg, Reply reply) {
  switch (msg.message) {
    case WM_SERVICESTARTED:
      WMServiceStarted();
      break;
    // Only this message keeps its reply for later; every other one, known or not, is answered 0 at
    // once.
    case WM_SERVICESTOPPING:
      WMServiceStopping(std::move(reply));
      return;
    case WM_TRAYICON:
      WMTrayIcon(msg.wParam, msg.lParam);
      break;
    default:
      break;
  }
  reply(0);
}

void TfrmMain::WMServiceStarted() {
  // A repeat is ignored, so the keys and menu checks are touched only on the switch into service
  // mode.
  if (gServiceMode.load() != 0) return;
  gServiceMode = 1;
  if (!IsLocalServiceRegistered()) AddLocalServiceKeysToRegistry(kServiceName);
  m_bAsServiceChecked = true;
  SyncMenuChecks();
}

void TfrmMain::WMServiceStopping(Reply reply) {
  // Answered only once the close and the save are done (or refused).
  m_pendingStopReplies.push_back(std::move(reply));
  // Only a service's window closes here, with no questions; for a plain window, or while a close
  // is under way, the reply waits for or gets the current answer without a new close.
  if (!m_bClosing && !m_bTornDown && gServiceMode.load() != 0) {
    gServiceMode = 0;
    m_bCloseNoAsk = true;
    CloseWindow();
  }
  FinishPendingStops();
}

void TfrmMain::WMTrayIcon(int64_t /*wParam*/, int64_t lParam) {
  // Only a service's tray icon, on a left double click, brings the window back.
  if (gServiceMode.load() == 0 || lParam != kTrayLeftDoubleClick) return;
  showNormal();
  raise();
  activateWindow();
}

void TfrmMain::WMEraseObject(std::unique_ptr<EraseItem> item) {
  // During shutdown the object is deleted here and now instead.
  if (gShuttingDown.load() != 0) return;
  PostObjectErase(std::move(item));
}

void TfrmMain::RequestStop() {
  if (m_bTornDown || m_bClosing) return;
  // Leaving service mode is what lets FormCloseQuery grant the close, and m_bCloseNoAsk keeps it
  // silent.
  gServiceMode = 0;
  m_bCloseNoAsk = true;
  if (!m_bInitDone) {
    // Start-up goes on to its end (the load, the toolkit), then the close.
    m_bStopPending = true;
    return;
  }
  CloseWindow();
}

// ---- Log view ----

void TfrmMain::AddLogLine(const std::string& text, int level) {
  // Level 0 lines are shown only with gShowLog on; while gLogActive is 0 nothing is shown at all.
  if (!((gShowLog.load() != 0 || level != 0) && gLogActive.load() != 0)) return;
  const std::string line = text + " : " + platform::FormatLogTime(platform::GetLocalTimeNow());
  moLog->appendPlainText(QString::fromStdString(line));
  if (m_bHeadless) WriteLogLine(stderr, line);
  // The console gets the text without the time stamp.
  if (m_pConsole) m_pConsole->AddLogLine(text, level);
  // A full view is saved when gSaveLog is on and then cleared; gLogActive is off during the save,
  // so lines logged meanwhile are dropped, and its earlier value comes back afterwards.
  if (moLog->blockCount() >= kLogViewLines) {
    if (gSaveLog.load() != 0) {
      const int active = gLogActive.exchange(0);
      SaveLogView();
      gLogActive = active;
    }
    moLog->clear();
  }
}

void TfrmMain::SaveLogView() {
  EnsureLogFolder();
  // Each save makes its own file named by the time stamp; an existing file of that name is
  // overwritten.
  const std::string path = gLogPath + platform::FormatFileStamp(platform::GetLocalTimeNow()) + ".Log";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << moLog->toPlainText().toStdString() << '\n';
}

// ---- Status bar ----

void TfrmMain::TimerClkTimer() {
  // The panels stop updating once shutdown has begun.
  if (gShuttingDown.load() != 0) return;
  pnlTimer->setText(QString::fromStdString(platform::FormatLogTime(platform::GetLocalTimeNow())));
  m_nClientCount = static_cast<int>(NumbrClientConnections());
  // A server that offers no endpoint serves no client: said beside the
  // count, the reason in the panel's tip.
  const std::string noEndpoint = opcua::NoEndpointReason();
  // Example: 3 clients and no endpoint give "Client Count :3 - no OPC UA endpoint offered", with
  // the reason in the tip.
  pnlClient->setText(QString::fromStdString(StringFormat("Client Count :%d", m_nClientCount) +
                                            (noEndpoint.empty() ? "" : " - no OPC UA endpoint offered")));
  pnlClient->setToolTip(QString::fromStdString(noEndpoint.empty() ? "" : "No OPC UA endpoint offered: " + noEndpoint));
  pnlDeviceCnt->setText(QString::fromStdString(StringFormat("Device Count :%d", static_cast<int>(DeviceCount()))));
  // The connection panel counts the slave-socket map, or 0 once the ports are gone.
  const size_t slaves = m_pPorts ? m_pPorts->m_mapSlaveSockets.ObjectCount() : 0;
  pnlConnects->setText(QString::fromStdString(StringFormat("9500 Connection: %d", static_cast<int>(slaves))));
  if (m_pPublisher) {
    // The MQTT panel appears on the first tick after a publisher exists and stays visible.
    pnlMqtt->setText(QString::fromStdString(MqttPanelText(m_pPublisher->Status())));
    pnlMqtt->setVisible(true);
  }
  RefreshConsoleViews();
}

void TfrmMain::CreatePublisher() {
  std::vector<std::string> lines;
  pubsub::PublisherConfig config;
  config.settings = ReadMqttSettings(lines);
  // The settings lines are logged even when MQTT is disabled; a disabled setting leaves no
  // publisher.
  for (const std::string& line : lines) ShowLog(line, 1);
  if (!config.settings.Enabled()) return;
  config.hostName = ReadHostName();
  config.queuePath = HomeFile("MqttQueue.db");
  config.log = [](const std::string& line) { ShowLog(line, 1); };
  m_pPublisher = pubsub::Publisher::Create(std::move(config));
  // The publisher hears item changes as a listener; StopPublisher removes it before stopping it.
  if (m_pPublisher) opcua::AddItemListener(m_pPublisher.get());
}

void TfrmMain::StopPublisher() {
  if (!m_pPublisher) return;
  opcua::RemoveItemListener(m_pPublisher.get());
  m_pPublisher->Stop();
}

void TfrmMain::StartSearchResponder() {
  if (!m_pSearch) return;
  std::string error;
  // A failed open is only logged; the program runs on without the responder.
  if (!m_pSearch->Open(error)) ShowLog("UDP Port 4800 :" + error, 1);
}

void TfrmMain::ShowNicDialog() {
  // OK rebinds the responder and draws the tree again (commands::SetNetworkInterface).
  TfmNIC dialog(this, {}, &m_commands);
  ExecDialog(dialog);
}

void TfrmMain::ShowModbusGwMonitor() {
  if (!m_pPorts) return;
  TfrmModbusGW window(nullptr, m_pPorts->m_mapSlaveSockets, m_pPorts->m_mapMasterSockets);
  ExecDialog(window);
}

void TfrmMain::ShowAdminCmdMonitor() {
  if (!m_pPorts) return;
  TfrmAdminCmd window(nullptr, m_pPorts->m_mapAdminSockets);
  ExecDialog(window);
}

void TfrmMain::ShowMasterSlaveList() {
  if (!m_pPorts) return;
  TfrmGW window(nullptr, m_pPorts->m_mapSlaveSockets, m_pPorts->m_mapMasterSockets);
  ExecDialog(window);
}

void TfrmMain::tmMonitorSlaveTimer() {
  // Stopped during the check and started again after it, so the 40-second interval counts from the
  // end of each check.
  tmMonitorSlave.stop();
  if (m_pMonitorSlave) m_pMonitorSlave->CheckTimeout();
  tmMonitorSlave.start();
}

void TfrmMain::UpdateListenState() {
  if (m_pPorts) pnlPort->setText(QString::fromStdString(m_pPorts->PortPanelText()));
}

std::string TfrmMain::PortPanelText() const { return pnlPort->text().toStdString(); }

const QLabel* TfrmMain::StatusPanel(int panel) const {
  // Index 0 to 5: device count, connections, client, port, timer, MQTT; any other index gives
  // null, and then StatusText and StatusTip return empty strings.
  const QLabel* panels[] = {pnlDeviceCnt, pnlConnects, pnlClient, pnlPort, pnlTimer, pnlMqtt};
  return panel >= 0 && panel < static_cast<int>(std::size(panels)) ? panels[panel] : nullptr;
}

std::string TfrmMain::StatusText(int panel) const {
  const QLabel* label = StatusPanel(panel);
  return label ? label->text().toStdString() : std::string();
}

std::string TfrmMain::StatusTip(int panel) const {
  const QLabel* label = StatusPanel(panel);
  return label ? label->toolTip().toStdString() : std::string();
}

// ---- Tree view (the core's ITreeView) ----

TreeItemHandle TfrmMain::AddItem(TreeItemHandle parent, const std::string& text, int imageIndex, int selectedIndex,
                                 CNODEBASE* data) {
  return m_treeLayout.Add(parent, text, imageIndex, selectedIndex, data);
}

TreeItemHandle TfrmMain::GetSelected() { return tvDAC->currentItem(); }

TreeItemHandle TfrmMain::GetParentItem(TreeItemHandle item) {
  return item ? static_cast<QTreeWidgetItem*>(item)->parent() : nullptr;
}

int TfrmMain::GetLevel(TreeItemHandle item) {
  // A top-level item is level 0 and its child 1; a null item is 0.
  int level = 0;
  for (QTreeWidgetItem* p = item ? static_cast<QTreeWidgetItem*>(item)->parent() : nullptr; p != nullptr;
       p = p->parent())
    ++level;
  return level;
}

CNODEBASE* TfrmMain::GetItemData(TreeItemHandle item) {
  // A null item, or one not made as a CNodeTreeItem, gives null.
  auto* entry = dynamic_cast<CNodeTreeItem*>(static_cast<QTreeWidgetItem*>(item));
  return entry != nullptr ? entry->Node() : nullptr;
}

void TfrmMain::SelectItem(TreeItemHandle item) { tvDAC->setCurrentItem(static_cast<QTreeWidgetItem*>(item)); }
