#pragma once

// The main window TfrmMain: start-up from construction to the open ports,
// the close request and the teardown, the messages from other processes,
// the log view and the status bar. It owns the device list, the OPC
// callback object and the four TCP listeners with their maps.

#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"
#include "commands/Context.h"
#include "commands/ServerCommands.h"
#include "config/ConfigThread.h"
#include "config/ConfigTreeAdapter.h"
#include "config/DbControl.h"
#include "config/TDMOD.h"
#include "console/WebConsole.h"
#include "devices/IODevList.h"
#include "gateway/GatewayPorts.h"
#include "gateway/MonitorSocketSlaveDevice.h"
#include "platform/InstanceChannel.h"
#include "pubsub/Publisher.h"
#include "shell/ServerPorts.h"
#include "shell/StartupSettings.h"
#include "shell/TreeLayout.h"
#include "shell/UdpSearch.h"
#include "tree/ObjectEraseThread.h"
#include "tree/TreeView.h"

class QAction;
class QDialog;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class COPCPROC;
class CTAG;
struct DialogHooks;

class TfrmMain : public QMainWindow,
                 public ILogSink,
                 public ITreeView,
                 public IDeviceListWindow,
                 public commands::ITreeHost,
                 public commands::IServerHost {
 public:
  using Reply = std::function<void(int64_t result)>;

  // args: the command line without the program name. headless: no person
  // sits at the window (no display), so nothing is ever asked.
  TfrmMain(const std::vector<std::string>& args, bool headless);
  ~TfrmMain() override;

  // Creation in its order. false: a registration switch has done its work
  // (or failed to: ExitCode) and the program ends now, without showing the
  // window.
  bool FormCreate();
  // Once start-up has ended: the toolkit serves, the listeners are open.
  void ConfigTimer1Timer();

  // The close request; true when the close may go ahead (the configuration
  // is then saved when that was asked for).
  bool FormCloseQuery();
  // The teardown, in its order.
  void FormClose();
  // A close request followed by the teardown and the end of the event loop
  // when it is granted. true when the program is ending.
  bool CloseWindow();
  // The program's exit code: 1 once a close went ahead without saving the
  // configuration it was to save, or when a registration switch could not
  // write the settings store, else 0.
  int ExitCode() const { return m_bSaveFailed || m_bRegistrationFailed ? 1 : 0; }

  // Messages from other processes (second start, service host).
  void HandleInstanceMessage(const platform::InstanceMessage& msg, Reply reply);
  void WMServiceStarted();
  void WMServiceStopping(Reply reply);
  void WMTrayIcon(int64_t wParam, int64_t lParam);
  // A deferred-delete job from a listener (1050 to 1053).
  void WMEraseObject(std::unique_ptr<EraseItem> item);

  // SIGTERM, SIGINT: the close without questions, as the service stop;
  // before start-up has ended it waits for the end of start-up.
  void RequestStop();

  bool RegisterOpcServer();

  // ILogSink: one line of the log view (main thread).
  void AddLogLine(const std::string& text, int level) override;

  // ITreeView over tvDAC. AddItem lays out an entry of the tree being
  // refreshed (its handle serves only as a later parent argument); the
  // others work on the widget's entries.
  TreeItemHandle AddItem(TreeItemHandle parent, const std::string& text, int imageIndex, int selectedIndex,
                         CNODEBASE* data) override;
  TreeItemHandle GetSelected() override;
  TreeItemHandle GetParentItem(TreeItemHandle item) override;
  int GetLevel(TreeItemHandle item) override;
  CNODEBASE* GetItemData(TreeItemHandle item) override;
  void SelectItem(TreeItemHandle item) override;

  // ---- Views (FrmMainViews.cpp) ----
  // Rebuilds the tree in the current order.
  void RefreshDeviceTree();
  // Rebuilds the tree in the given order (1 by connection, 4 by type).
  void RebuildDeviceTree(int sortType);
  // Selects the first entry of the node and expands it with its children.
  void SelectDeviceNode(const CNODEBASE* node);
  // Refills the tag list for the selected entry.
  void tvDACChange();
  // The once-a-second refresh: the tree when the device list changed, the
  // values of the shown rows.
  void UITimer1Timer();
  void muByConnectionClick();
  void muByModuleClick();
  void muExpandClick();
  void muCollapseClick();
  void btnClearLogClick();
  void btnSaveClick();
  void btnLogEnableClick();
  void btnResetCntClick();
  // 1054: a device's online state changed; its entries follow.
  void WMDeviceState(std::weak_ptr<CDEVICE> device);
  // 1055: the tag list is filled again.
  void WMRefreshTags();

  // ---- Commands (FrmMainMenus.cpp) ----
  void muDeleteAllClick();
  void muImportModuleListClick();
  void muExportModuleListClick();
  // "Save Configuration": OPC.mdb written now, as at the stop.
  void muSaveConfigurationClick();
  void Exit1Click();
  void muActiveMessageListenPortClick();
  void muStopListenClick();
  void SocketTimeout1Click();
  void muModbusTMSetClick();
  void muHBTolerabceClick();
  void muAutoSaveClick();
  void muLogSetClick();
  void muAsServiceClick();
  void muRegisterOPCServerClick();
  void Unregister1Click();
  void muAboutClick();
  void DelMuItemClick();
  void ShowNodeProperty();
  void SetTagProperty();
  // Items whose windows are built elsewhere; disabled until they are.
  void OnSelectNic();
  void OnOpcUaSecurity();
  // "MQTT Publisher...": the publisher's settings (for the next start).
  void OnMqttSettings();
  void MasterSlaveList1Click();
  void muTulmarCmdClick();
  void muModbusGWClick();
  // The tray icon (where the desktop has a tray).
  void AddTrayIcon();
  void RemoveTrayIcon();
  void AppMinimize();
  // Closes or opens the three device listeners; ask: confirm first.
  void StopListening(bool ask);
  void StartListening() override;

  // commands::IServerHost: the listeners, the search responder, the
  // service and the System menu's checks, for the server's commands.
  bool IsListening() const override;
  void StopListening() override { StopListening(false); }
  void ChangeActiveTagPort(int newPort, int oldPort) override;
  void RestartSearchResponder() override { StartSearchResponder(); }
  void SettingsChanged() override;
  ServiceState Service() const override;
  void SetService(const ServiceState& state) override;
  bool RegisterOpc() override { return RegisterOpcServer(); }
  void UnregisterOpc() override;
  // commands::ITreeHost: what the commands (src/commands) need of the window.
  void TreeChanged(const CNODEBASE* select) override;
  void BeginReload() override;
  void EndReload() override;
  int SortType() const override { return m_nSortType; }
  void SetSortType(int sortType) override;
  // The commands' context, shared by the window's dialogs and the console.
  commands::Context& Commands() { return m_commands; }
  // IDeviceListWindow.
  ITreeView* GetTreeView() override { return this; }
  void PostDeviceStateChanged(std::weak_ptr<CDEVICE> device) override;
  void PostRefreshTags() override;
  std::shared_ptr<IGatewaySlave> FindSlaveDeviceByMac(const uint8_t mac[6]) override;

  size_t DeviceCount();

  // The status bar clock (950 ms).
  void TimerClkTimer();
  // Gateway slave supervision (40 s): closes the connections that did not
  // register in time.
  void tmMonitorSlaveTimer();

  // (Re)binds the UDP search responder for the chosen host interface.
  void StartSearchResponder();
  CUdpSearchResponder* SearchResponder() const { return m_pSearch.get(); }
  // "Select Host Network Interface"; the device tree is drawn again after OK.
  void ShowNicDialog();
  // The gateway monitor windows ("ModbusGW", "Tulmar Command",
  // "Master-Slave List"), modal.
  void ShowModbusGwMonitor();
  void ShowAdminCmdMonitor();
  void ShowMasterSlaveList();

  // State, for the shell's own tests.
  bool IsInitDone() const { return m_bInitDone; }
  bool IsTornDown() const { return m_bTornDown; }
  bool IsOpcServerChecked() const { return m_bRegisterOpcChecked; }
  bool IsAsServiceChecked() const { return m_bAsServiceChecked; }
  CServerPorts* Ports() const { return m_pPorts.get(); }
  CMonitorSocketSlaveDevice* MonitorSlave() const { return m_pMonitorSlave.get(); }
  CIODEVLIST* DevList() const { return m_pDevList.get(); }
  QPlainTextEdit* LogView() const { return moLog; }
  std::string PortPanelText() const;
  // The status bar's panels: 0 devices, 1 gateway slaves, 2 clients, 3
  // ports, 4 clock, 5 the publisher to the MQTT broker.
  std::string StatusText(int panel) const;
  std::string StatusTip(int panel) const;
  const QLabel* StatusPanel(int panel) const;  // null out of range
  QTreeWidget* TreeView() const { return tvDAC; }
  QTreeWidget* TagList() const { return lvTag; }
  // The menu or tool bar action with that text (the '&' left out); null when none.
  QAction* FindAction(const QString& text) const;
  bool IsReloading() const { return m_bReloading; }
  bool HasTrayIcon() const { return m_bTrayIcon; }
  QLabel* CountLabel() const { return lblCount; }
  // The publisher to the MQTT broker; null when "MQTT Broker" is empty.
  pubsub::Publisher* Publisher() const { return m_pPublisher.get(); }
  // The web console; null when "Web Console Port" is 0 or its settings
  // cannot be used.
  console::WebConsole* Console() const { return m_pConsole.get(); }

  // Lines at which the log view is saved (when set) and cleared.
  static constexpr int kLogViewLines = 4000;
  // The OPC server's program identifier.
  static constexpr const char* kProgId = "VANDREL_CORVEL_OPC_SERVER";

 protected:
  // Asks a person; only called while one sits at the window.
  virtual QMessageBox::StandardButton Ask(const QString& text, QMessageBox::StandardButtons buttons);
  // Writes OPC.mdb from the tree. false with the reason when it failed.
  virtual bool SaveConfiguration(CDBCONTROL::SaveOrigin origin, std::string& error);
  // Runs a dialog modally; its result.
  virtual int ExecDialog(QDialog& dialog);
  // A message box with OK.
  virtual void ShowMessage(const QString& text);
  // A file dialog. filterIndex: the filter chosen (in: the preset one).
  // Empty when cancelled.
  virtual QString ChooseFile(bool save, const QString& caption, const QString& filter, int& filterIndex);
  // Installs and starts the system service, or removes it. The service
  // object's install and remove are not there yet: install fails and
  // remove does nothing until they are.
  bool InstallService() override;
  void RemoveService() override;

  void changeEvent(QEvent* event) override;

  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();
  void StartConfigLoader();
  // The loader has ended (any thread): ConfigTimer1 goes on with start-up.
  void StartupLoadEnded();
  void BuildWindow();
  void BuildMenus();
  void BuildLogPanel(QWidget* parent);
  void ApplyDebugView();
  void SyncMenuChecks();
  DialogHooks Hooks();
  // The entry of the tree that shows node (its address compared only).
  QTreeWidgetItem* FindNodeItem(const CNODEBASE* node) const;
  // Steps 3 and 4 of a rebuild, in place: the entries the device list lays
  // out in the current order, laid over the tree. Entries that stay keep
  // their selection and expand state.
  void LayOutDeviceTree();
  // The live node of an entry: pinned, or the device list itself; null when
  // the node is gone or the entry has none.
  std::shared_ptr<CNODE> PinItemNode(QTreeWidgetItem* item) const;
  void FormatTagRow(QTreeWidgetItem* row, CTAG& tag, int mode);
  void EndReloading();
  void UpdateListenMenu();
  bool CanAsk() const;
  void SaveLogView();
  // The log's end, once no part of the server is left to add a line: every
  // line queued reaches the view (and standard error without a window),
  // then the view is saved when "Save Log" is on.
  void EndLog();
  void UpdateListenState();
  // The publisher from the settings store, following the OPC layer's items.
  void CreatePublisher();
  // Detaches the publisher from the items and ends it (its queue kept).
  void StopPublisher();
  // The web console (FrmMainConsole.cpp): made from the settings store,
  // started once the server serves, fed with snapshots of the device list,
  // the gateway and the publisher, stopped first in the teardown.
  void CreateConsole();
  void StartConsole();
  void StopConsole();
  void RefreshConsoleViews();
  void RefreshConsoleDevices();
  void StartServiceIfInstalled();
  void WaitForThreadEnd(const std::function<void()>& waitFor);
  void FinishPendingStops();

  const std::vector<std::string> m_args;
  const bool m_bHeadless;

  // Own state.
  TreeItemHandle m_pRootNode = nullptr;
  bool m_bCloseNoAsk = false;
  int m_nSortType = 1;
  bool m_bInitDone = false;
  int m_nClientCount = 0;
  bool m_bShown = false;
  bool m_bReloading = false;
  bool m_bClosing = false;
  bool m_bTornDown = false;
  bool m_bStopPending = false;
  // A close went ahead although its save failed.
  bool m_bSaveFailed = false;
  // regserver or unregserver could not write the settings store.
  bool m_bRegistrationFailed = false;
  bool m_bRegisterOpcChecked = false;
  bool m_bAsServiceChecked = false;
  // Lines from before the log existed, logged as soon as it does.
  std::vector<std::string> m_deferredLines;
  std::vector<Reply> m_pendingStopReplies;

  std::unique_ptr<TDMOD> m_pDM;
  std::unique_ptr<CIODEVLIST> m_pDevList;
  std::unique_ptr<COPCPROC> m_pOpcProc;
  // The tree side of the configuration store.
  std::unique_ptr<CConfigTreeAdapter> m_pConfig;
  commands::Context m_commands;
  // The gateway slave monitor, and the slave port's map as the gateway
  // searches it: both outlive the listeners, whose end shuts the gateway
  // connections down.
  std::unique_ptr<CMonitorSocketSlaveDevice> m_pMonitorSlave;
  std::unique_ptr<CPortSlaveMap> m_pSlaveMap;
  std::unique_ptr<CServerPorts> m_pPorts;
  std::unique_ptr<CCONFIGThread> m_pConfigThread;
  std::unique_ptr<CUdpSearchResponder> m_pSearch;
  std::unique_ptr<CLog> m_pLog;
  // Follows the OPC layer's items from before the configuration is loaded
  // to the teardown; starts publishing once the server serves.
  std::unique_ptr<pubsub::Publisher> m_pPublisher;
  // Serves the window's views over HTTPS from start to the teardown.
  std::unique_ptr<console::WebConsole> m_pConsole;
  // Without a window the log view's lines also go here (a service
  // manager's journal reads standard error).
  StreamLogSink m_stderrSink{stderr};

  // Widgets.
  QTreeWidget* tvDAC = nullptr;
  QTreeWidget* lvTag = nullptr;
  QPlainTextEdit* moLog = nullptr;
  QLabel* pnlDeviceCnt = nullptr;
  QLabel* pnlConnects = nullptr;
  QLabel* pnlClient = nullptr;
  QLabel* pnlPort = nullptr;
  QLabel* pnlTimer = nullptr;
  QLabel* pnlMqtt = nullptr;
  QTimer TimerClk;
  QTimer ConfigTimer1;
  QTimer tmMonitorSlave;
  QTimer UITimer1;
  QPushButton* btnLogEnable = nullptr;
  QWidget* pnlP1 = nullptr;
  QLabel* lblTest1 = nullptr;
  QLabel* lblCount = nullptr;
  QMenu* m_pTreePopup = nullptr;
  QMenu* m_pTagPopup = nullptr;
  QSystemTrayIcon* m_pTrayIcon = nullptr;
  bool m_bTrayIcon = false;
  // Set while the tree is refreshed: selection changes wait.
  bool m_bRebuilding = false;
  // The tree as the device list lays it out, laid over tvDAC in place.
  CTreeLayout m_treeLayout;
  // Menu items.
  QAction* muByConnection = nullptr;
  QAction* muByModule = nullptr;
  QAction* muStopListen = nullptr;
  QAction* muAutoSave = nullptr;
  QAction* muAsService = nullptr;
  QAction* muRegisterOPCServer = nullptr;
  QAction* muTulmarCmd = nullptr;
  QAction* muModbusGW = nullptr;
};
