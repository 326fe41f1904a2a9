#pragma once

// The device list: the root of the device tree and the owner of every
// device. It keeps the devices in one list, binds each to the active-tag
// connection it last spoke on, holds the module table of CORVELOPC.ini,
// makes devices through a factory of registered series, finds them by name,
// MAC or connection, deletes them, fills the window's tree view, keeps the
// sorted name lists and the tree-changed flag, owns the new-device worker
// and routes every active-tag message (OnTCPStream).
//
// Locks: the list mutex guards the list, the connection map, the module
// table, the name lists and the factory; it is never held while a device
// does work (so the main thread's look-ups never wait for a device). The
// tree mutex guards the tree-changed flag and the rebuilds that follow it;
// the queue mutex the new-device worker's queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "activetag/IActiveTagDispatcher.h"
#include "activetag/NameTagHandler.h"
#include "devices/DeviceRowStore.h"
#include "devices/GatewaySlave.h"
#include "devices/WorkerStop.h"
#include "platform/Event.h"
#include "tree/DeviceLookup.h"
#include "tree/Node.h"
#include "tree/TreeView.h"

class CDEVICE;
class CSOCKETMSG;
struct ActiveTagRouting;
class COBJDEVLSTThread;
class COPCItemMap;

// What the device list needs of the main window: its tree view, its map of
// gateway slave connections, and a note when a shown device changed state.
class IDeviceListWindow : public IGatewaySlaveMap {
 public:
  // The tree view the devices are shown in (null when none). Called from
  // the loader threads too: it hands out the pointer and touches nothing.
  virtual ITreeView* GetTreeView() = 0;
  // A device shown in the tree went online or offline: the window redraws
  // its entry on the main thread. Any thread; must not wait.
  virtual void PostDeviceStateChanged(std::weak_ptr<CDEVICE> device) = 0;
  // A worker added or removed tags of a device shown in the tree: the window
  // rebuilds the tag list of its selected node on the main thread (message
  // 1055). Any thread; must not wait.
  virtual void PostRefreshTags() {}
};

// One row of the module table.
struct ModuleEntry {
  uint8_t typeCode;
  char section[30];
  int DataLength;
  uint16_t HWID;
  char Name[30];
};

// Tree orders of BuildDeviceTree.
constexpr int TREE_ORDER_BY_CONNECTION = 1;

class CIODEVLIST : public CNODEBASE, public IActiveTagDispatcher, public IDeviceLookup {
 public:
  // Makes a device of one series (the series' constructor and plug-in
  // binding). Null when it cannot.
  using DeviceMaker = std::function<std::shared_ptr<CDEVICE>(
      CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw, int8_t series)>;

  // Reads the module table of CORVELOPC.ini, registers the built-in series
  // and starts the new-device worker. mainForm may be null (no window).
  explicit CIODEVLIST(IDeviceListWindow* mainForm, const std::string& name = "Quillon");
  // Stops the new-device worker, then every device's worker, then deletes
  // every device in list order.
  ~CIODEVLIST() override;
  CIODEVLIST(const CIODEVLIST&) = delete;
  CIODEVLIST& operator=(const CIODEVLIST&) = delete;

  // ---- Module table ----
  void LoadModuleTable();
  int GetModuleDataLength(uint8_t typeCode) override;
  std::string GetModuleByCode(uint8_t typeCode, uint16_t& hwid) override;
  std::string GetModuleSection(uint16_t hwid);
  std::string GetModuleName(uint16_t hwid);
  std::vector<ModuleEntry> GetModules();

  // ---- Factory ----
  // Registers (or replaces) the maker of a series kind.
  void RegisterSeries(int8_t series, DeviceMaker maker);
  bool IsSeriesRegistered(int8_t series);

  // ---- Devices ----
  // Makes a device of the series, sets its connection text and MAC (when
  // given), runs prepare on it (model id, type name and whatever else other
  // threads may look at), binds it to connection (when given) and appends
  // it: the list shows only a device so made. Null, with a log line, for a
  // series with no maker.
  std::shared_ptr<CDEVICE> AddDevice(const std::string& name, const std::string& modelName, const std::string& connText,
                                     const uint8_t* mac, CSOCKETMSG* connection, uint8_t useOpcGw, int8_t series,
                                     const std::function<void(CDEVICE&)>& prepare = {});
  std::shared_ptr<CDEVICE> GetDevice(int index);
  int IndexOfDevice(const CDEVICE* device);
  size_t GetDeviceCount();
  // The list as it is now.
  std::vector<std::shared_ptr<CDEVICE>> GetDevices();
  std::shared_ptr<CDEVICE> FindDeviceByName(const std::string& fullName);
  std::shared_ptr<CDeviceNode> FindDeviceNode(const std::string& fullName) override;
  std::shared_ptr<CDEVICE> FindDeviceByMac(const uint8_t mac[6]);
  std::shared_ptr<CDEVICE> FindDeviceBySocket(CSOCKETMSG* connection);
  // Null when the device has no connection or is not listed.
  CSOCKETMSG* FindSocketByDevice(const CDEVICE* device);
  // Binds the connection to a listed device, closing an older one. E_FAIL
  // when the device is not listed. Main thread.
  HRESULT AttachSocket(CDEVICE* device, CSOCKETMSG* connection);
  // Closes the device's connection and sets it offline. Main thread.
  void DisconnectDevice(CDEVICE* device);
  // Takes the device out (inactive first), tears it down and lets it go.
  // False when out of range or not listed.
  bool DeleteDeviceAt(int index);
  bool DeleteDevice(CDEVICE* device);

  // ---- Names and tree ----
  void RebuildNameLists();
  void RebuildConnectionNames();
  void RebuildTypeNames();
  std::vector<std::string> GetConnectionNames();
  std::vector<std::string> GetTypeNames();
  TreeItemHandle BuildDeviceTree(int order, ITreeView* treeView, TreeItemHandle parent);
  std::recursive_mutex& GetTreeMutex() { return m_hTreeMutex; }
  // Sets the tree-changed flag under the tree mutex.
  void SetTreeChanged();
  // Tests and clears the flag under the tree mutex (the refresh timer).
  bool TakeTreeChanged();

  // ---- Message counter (test mode) ----
  void CountMessage();
  unsigned GetMsgCount();
  void ResetMsgCount() { m_nMsgCount = 0; }

  // ---- Dispatcher ----
  bool OnTCPStream(ActiveTagMessage message, int kind, CSOCKETMSG* connection) override;
  void DropSocketMessages(CSOCKETMSG* connection) override;
  void DetachSocket(CSOCKETMSG* connection) override;
  std::shared_ptr<IGatewaySlave> FindSlaveDeviceByMac(const uint8_t mac[6]);
  // Hands a message of an unknown device to the new-device worker; with
  // waitForSlave a configuration waits there for its gateway slave
  // connection.
  void QueueNewDevice(ActiveTagMessage message, CSOCKETMSG* connection, int kind, uint32_t protocolWord,
                      bool waitForSlave = false);

  // ---- Outside parts ----
  IDeviceListWindow* GetMainForm() const { return m_pMainForm; }
  void SetNameTagHandler(INameTagHandler* handler) { m_pNameTagHandler = handler; }
  void SetRowStore(IDeviceRowStore* store) { m_pRowStore = store; }
  IDeviceRowStore* GetRowStore() const { return m_pRowStore.load(); }
  // The OPC callback object's item map, which the tags that the device
  // workers create register in. Set before the first device is made.
  void SetItemMap(COPCItemMap* itemMap) { m_pItemMap = itemMap; }
  COPCItemMap* GetItemMap() const { return m_pItemMap.load(); }
  COBJDEVLSTThread* GetNewDeviceThread() const { return m_pNewDeviceThread.get(); }
  std::mutex& GetQueueMutex() { return m_hQueueMutex; }
  platform::Event& GetNewDeviceEvent() { return m_hNewDeviceEvent; }

  // ---- Configuration state ----
  // Whether the tree holds the configuration of OPC.mdb (false at start-up).
  bool IsConfigLoaded() const { return m_bConfigLoaded.load(); }
  void SetConfigLoaded(bool loaded) { m_bConfigLoaded = loaded; }

  // Set while the list is being emptied (delete all, import, destruction),
  // so that device workers stop.
  std::atomic<uint8_t> m_bStopping{0};

 private:
  bool OnType10Or11Msg(ActiveTagMessage message, int kind, CSOCKETMSG* connection);
  bool OnType12Msg(ActiveTagMessage message, int kind, CSOCKETMSG* connection);
  bool OnRtuMsg(ActiveTagMessage message, CSOCKETMSG* connection);
  // A message that needs a gateway slave connection of its MAC, and none is
  // known: the configuration of a device not built yet waits for it, any
  // other message of such a device whose configuration waits is dropped;
  // else "Slave Device not ready" and false.
  bool OnSlaveNotReady(ActiveTagMessage message, int kind, CSOCKETMSG* connection, const ActiveTagRouting& fields,
                       const std::string& peer);
  // Binds connection to the device, closing an older one with its log line.
  void BindConnection(CDEVICE* device, CSOCKETMSG* connection);
  // Links the device with its gateway slave connection.
  void LinkSlave(const std::shared_ptr<CDEVICE>& device, const std::shared_ptr<IGatewaySlave>& slave);
  // Takes a listed device out under the list mutex; null when not listed.
  std::shared_ptr<CDEVICE> TakeDevice(const CDEVICE* device);
  // A writer id for a device being listed (m_hListMutex held): wanted when
  // no listed device has it, else one no listed device has (0 when all
  // 65535 are taken).
  uint16_t UniqueWriterId(uint16_t wanted);
  void ReleaseDevice(std::shared_ptr<CDEVICE> device);
  void LogSystem(const std::string& text);
  // The routing line of a message of an unknown device: queued when it is a
  // configuration message, else dropped.
  void LogNewDeviceMsg(const std::string& peer, uint8_t msgType);

  std::map<CDEVICE*, CSOCKETMSG*> m_mapDeviceSockets;
  // The highest writer id given so far (under m_hListMutex).
  uint16_t m_wHighestWriterId = 0;
  std::vector<std::shared_ptr<CDEVICE>> m_lstDevices;
  std::vector<ModuleEntry> m_lstModules;
  std::atomic<unsigned> m_nMsgCount{0};
  std::recursive_mutex m_hTreeMutex;
  bool m_bTreeChanged = false;
  platform::Event m_hNewDeviceEvent;
  std::mutex m_hQueueMutex;
  std::recursive_mutex m_hListMutex;
  IDeviceListWindow* m_pMainForm;
  std::set<std::string> m_lstConnNames;
  std::set<std::string> m_lstTypeNames;
  std::unique_ptr<COBJDEVLSTThread> m_pNewDeviceThread;
  std::map<int8_t, DeviceMaker> m_mapMakers;
  INameTagHandler* m_pNameTagHandler = nullptr;
  std::atomic<IDeviceRowStore*> m_pRowStore{nullptr};
  std::atomic<COPCItemMap*> m_pItemMap{nullptr};
  std::atomic<bool> m_bConfigLoaded{false};
};
