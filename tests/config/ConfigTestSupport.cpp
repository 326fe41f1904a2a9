#include "ConfigTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>

namespace config_test {

namespace {

// QtSql loads its drivers through the application object.
class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "config_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) m_app = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override { m_app.reset(); }

 private:
  std::unique_ptr<QCoreApplication> m_app;
};

[[maybe_unused]] auto* const gQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

template <size_t N>
void Set(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::snprintf(field, N, "%s", text.c_str());
}

void ClearGroupKeys(ConfigGroupRows& g) {
  g.row.GRP_NO = g.row.GRP_NO2 = g.row.DEV_NO = 0;
  for (auto& t : g.tags) t.TAG_NO = t.DEV_NO = t.GRP_NO = 0;
  for (auto& c : g.groups) ClearGroupKeys(c);
}

std::string CompareGroups(const ConfigGroupRows& a, const ConfigGroupRows& b, const std::string& where) {
  if (std::memcmp(&a.row, &b.row, sizeof a.row) != 0) return where + ": group row differs (" + a.row.FullName + ")";
  if (a.tags.size() != b.tags.size()) return where + ": tag count differs";
  for (size_t i = 0; i < a.tags.size(); ++i)
    if (std::memcmp(&a.tags[i], &b.tags[i], sizeof a.tags[i]) != 0)
      return where + ": tag differs: " + a.tags[i].FullName + " / " + b.tags[i].FullName;
  if (a.groups.size() != b.groups.size()) return where + ": group count differs";
  for (size_t i = 0; i < a.groups.size(); ++i) {
    std::string d = CompareGroups(a.groups[i], b.groups[i], where + "/" + a.groups[i].row.GrpName);
    if (!d.empty()) return d;
  }
  return {};
}

}  // namespace

DeviceStruct MakeDevice(const std::string& name, int variant) {
  DeviceStruct d{};
  Set(d.DevName, name);
  Set(d.FullName, name);
  Set(d.MAC, "00.D0.C9." + std::to_string(10 + variant % 80) + ".2A.FF");
  Set(d.ConnStr, "10.0.0." + std::to_string(variant % 250 + 1));
  Set(d.ModelName, variant % 2 ? "JoltaA" : "PardoB");
  d.IOType = 2;
  d.Refresh = 100 + variant;
  d.Timeout = 3000;
  d.Port = 502;
  d.Sampling = 1;
  d.Active = variant % 2;
  d.Simulate = 0;
  d.Heartbeat = 120;
  d.HWID = 0xD535;
  d.EnChNumber = static_cast<int>(0xFFFFFFF0u);  // masks use all 32 bits
  d.ChLocked = static_cast<int>(0x80000001u);
  d.ProtocolVer = 0x20000;
  d.IsUseOPCGW = variant % 2;
  d.IsMIRRA = variant % 4;
  d.SlotCnt = 3;
  d.SlotChannelCnt = 16;
  d.WriterId = 40 + variant;
  return d;
}

GroupStruct MakeGroup(const std::string& deviceName, const std::string& name, int variant) {
  GroupStruct g{};
  Set(g.GrpName, name);
  Set(g.ModelName, "M" + std::to_string(variant));
  Set(g.FullName, deviceName + "." + name);
  g.SlotIndex = variant;
  g.SlotType = 2;
  g.SlotID = 0x87 + variant;
  g.EnChNumber = 0xFF;
  g.ChLocked = 0x0F;
  return g;
}

TagStruct MakeTag(const std::string& ownerFullName, const std::string& name, int dataType, int variant) {
  TagStruct t{};
  Set(t.TagName, name);
  Set(t.FullName, ownerFullName + "." + name);
  Set(t.Description, "Channel " + std::to_string(variant));
  Set(t.Unit, variant % 2 ? "mA" : "");
  t.DataType = dataType;
  t.AccessRight = variant % 2;
  t.ChIndex = variant;
  t.TagID = variant + 1;
  t.ActiveTag = 1;
  t.IODirect = variant % 2;
  t.Quality = variant % 3 == 0 ? -1 : 0xC0;
  t.ChMode = variant % 5;
  t.ChIOIndex = variant;
  t.SlotNo = variant % 3;
  t.IsScaled = variant % 2;
  return t;
}

std::vector<ConfigDeviceRows> MakeTree(int devices) {
  std::vector<ConfigDeviceRows> tree;
  for (int d = 0; d < devices; ++d) {
    std::string name = "dev" + std::to_string(d);
    ConfigDeviceRows dev{};
    dev.row = MakeDevice(name, d);
    for (int type = 0; type < 8; ++type) dev.tags.push_back(MakeTag(name, "ch" + std::to_string(type), type, type));
    ConfigGroupRows ai{};
    ai.row = MakeGroup(name, "AI", 1);
    ai.tags.push_back(MakeTag(name + ".AI", "ch0", 3, 0));
    ConfigGroupRows sub{};
    sub.row = MakeGroup(name + ".AI", "Sub", 2);
    sub.tags.push_back(MakeTag(name + ".AI.Sub", "ch0", 4, 1));
    ai.groups.push_back(sub);
    ConfigGroupRows di{};
    di.row = MakeGroup(name, "DI", 3);
    di.tags.push_back(MakeTag(name + ".DI", "ch0", 0, 2));
    dev.groups.push_back(ai);
    dev.groups.push_back(di);
    tree.push_back(dev);
  }
  return tree;
}

void ClearKeys(std::vector<ConfigDeviceRows>& tree) {
  for (auto& d : tree) {
    d.row.DEV_NO = 0;
    for (auto& t : d.tags) t.TAG_NO = t.DEV_NO = t.GRP_NO = 0;
    for (auto& g : d.groups) ClearGroupKeys(g);
  }
}

std::string CompareTrees(std::vector<ConfigDeviceRows> a, std::vector<ConfigDeviceRows> b) {
  ClearKeys(a);
  ClearKeys(b);
  if (a.size() != b.size()) return "device count " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    std::string where = a[i].row.DevName;
    if (std::memcmp(&a[i].row, &b[i].row, sizeof a[i].row) != 0) return where + ": device row differs";
    ConfigGroupRows ga{}, gb{};
    ga.tags = a[i].tags;
    ga.groups = a[i].groups;
    gb.tags = b[i].tags;
    gb.groups = b[i].groups;
    std::string d = CompareGroups(ga, gb, where);
    if (!d.empty()) return d;
  }
  return {};
}

void FakeTree::VisitDevices(const std::function<bool(const ConfigDeviceRows&)>& take) {
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!take(devices[i])) return;
    if (afterDevice) afterDevice(i);
  }
}

bool FakeTree::CollectDevice(const CDEVICE* device, ConfigDeviceRows& out) {
  for (size_t i = 0; i < devices.size(); ++i)
    if (Handle(i) == device) {
      out = devices[i];
      return true;
    }
  return false;
}

const CDEVICE* FakeTree::Handle(size_t index) const {
  // Never dereferenced by the store: any distinct address will do.
  return reinterpret_cast<const CDEVICE*>(&devices[index]);
}

ConfigGroupRows& FakeTree::GroupAt(const Node& node) {
  ConfigGroupRows* g = &built[node.device].groups[node.path[0]];
  for (size_t i = 1; i < node.path.size(); ++i) g = &g->groups[node.path[i]];
  return *g;
}

CNODE* FakeTree::CreateDeviceFromRow(const DeviceStruct& row, const ConfigLoadClock& clock) {
  lastClock = clock;
  if (onDevice) onDevice(row);
  built.push_back(ConfigDeviceRows{row, {}, {}});
  m_nodes.push_back(std::make_unique<Node>(Node{built.size() - 1, {}}));
  return reinterpret_cast<CNODE*>(m_nodes.back().get());
}

CNODE* FakeTree::CreateGroupFromRow(CNODE* parent, const GroupStruct& row) {
  Node* p = reinterpret_cast<Node*>(parent);
  std::vector<ConfigGroupRows>& list = p->path.empty() ? built[p->device].groups : GroupAt(*p).groups;
  list.push_back(ConfigGroupRows{row, {}, {}});
  auto node = std::make_unique<Node>(*p);
  node->path.push_back(list.size() - 1);
  m_nodes.push_back(std::move(node));
  return reinterpret_cast<CNODE*>(m_nodes.back().get());
}

bool FakeTree::CreateTagFromRow(CNODE* node, const TagStruct& row, const ConfigLoadClock& clock) {
  lastClock = clock;
  Node* n = reinterpret_cast<Node*>(node);
  (n->path.empty() ? built[n->device].tags : GroupAt(*n).tags).push_back(row);
  return true;
}

void FakeTree::FinishDevice(CNODE* device, const DeviceStruct& row) {
  Node* n = reinterpret_cast<Node*>(device);
  finished.push_back(built[n->device].row.DevName);
  activeOf.push_back(row.Active);
}

}  // namespace config_test
