#pragma once

// The configuration store's view of the real tree: hands the store the rows
// of the device list's devices, groups and tags when it saves, builds
// devices, groups and tags from rows when it loads, plays the device list
// and the window for the loader and import threads, and carries each
// device's Auto Save of its rows (the per-device mode of the store).
//
// The window's own work (redrawing its tree view, going on with start-up)
// comes in through hooks that the window sets before any load starts.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "config/ConfigTree.h"
#include "config/TDMOD.h"
#include "devices/DeviceRowStore.h"

class CIODEVLIST;
class CDEVICE;
class COPCItemMap;

class CConfigTreeAdapter : public IConfigSource,
                           public IConfigBuilder,
                           public IConfigLoaderHost,
                           public IDeviceRowStore {
 public:
  // Becomes the device list's row store. itemMap: the item map of the OPC
  // callback object, where the loaded tags register their items. The
  // adapter goes after the device list (whose devices may save their rows
  // until they are gone), or the list's row store is cleared first.
  CConfigTreeAdapter(CIODEVLIST& devList, TDMOD* dataModule, COPCItemMap* itemMap);
  ~CConfigTreeAdapter() override;
  CConfigTreeAdapter(const CConfigTreeAdapter&) = delete;
  CConfigTreeAdapter& operator=(const CConfigTreeAdapter&) = delete;

  // ---- Hooks of the window; set before a load starts ----
  // Rebuilds the window's tree view from the list; run on the main thread.
  std::function<void()> onRebuildView;
  // Redraws the window's (emptied) tree view; run on the main thread.
  std::function<void()> onRedrawTree;
  // The start-up load has ended; called on the loader thread.
  std::function<void()> onStartupLoadEnded;

  // ---- Load state (the device list's flag) ----
  bool IsConfigLoaded() const override;
  void SetConfigLoaded(bool loaded) override;

  // ---- Saving ----
  void VisitDevices(const std::function<bool(const ConfigDeviceRows&)>& take) override;
  bool CollectDevice(const CDEVICE* device, ConfigDeviceRows& out) override;
  // The rows of one device, its tags and groups (a connection tag is first
  // given channel type 255).
  static void CollectRows(CDEVICE& device, ConfigDeviceRows& out);

  // ---- Loading ----
  CNODE* CreateDeviceFromRow(const DeviceStruct& row, const ConfigLoadClock& clock) override;
  CNODE* CreateGroupFromRow(CNODE* parent, const GroupStruct& row) override;
  bool CreateTagFromRow(CNODE* node, const TagStruct& row, const ConfigLoadClock& clock) override;
  void FinishDevice(CNODE* device, const DeviceStruct& row) override;

  // ---- Loader and import threads ----
  size_t DeviceCount() override;
  void ClearStopping() override;
  void RedrawTree() override;
  void TreeLoaded(bool rebuildView) override;
  void StartupLoadEnded() override;

  // ---- Auto Save of one device (OPC.mdb in the home folder) ----
  bool SaveDeviceRows(CDEVICE& device) override;
  bool DeleteDeviceRows(CDEVICE& device) override;

 private:
  class OneDeviceSource;

  CIODEVLIST& m_devList;
  TDMOD* m_pDM;
  COPCItemMap* m_pItemMap;
  // One per-device operation at a time: they share one connection.
  std::mutex m_dbMutex;
  // Devices being built by a load, held until their rows are done.
  std::mutex m_loadingMutex;
  std::map<CNODE*, std::shared_ptr<CDEVICE>> m_loading;
};
