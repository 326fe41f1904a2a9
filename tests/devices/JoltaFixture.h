#pragma once

// A device list in a temporary home whose module table and model sections
// name the test plug-in, with the real active-tag series registered, an item
// map for the tags the workers make, heartbeat tolerance 0 and connections
// of the active-tag port that feed framed bytes as the listener does.

#include <memory>
#include <string>
#include <vector>

#include "ActiveTagFakes.h"
#include "DeviceListFixture.h"
#include "JoltaMessages.h"
#include "activetag/SocketMsg.h"
#include "devices/DeviceJolta.h"
#include "devices/DeviceMirra.h"
#include "devices/DeviceRowStore.h"
#include "devices/DeviceSeries.h"
#include "devices/DeviceSlotPardo.h"
#include "devices/NewDeviceThread.h"
#include "tree/Group.h"
#include "tree/ItemMap.h"
#include "tree/OpcProc.h"
#include "tree/Tag.h"

namespace corvel_test {

// Plain type codes 3 (direct) and 8 (through the gateway), 0xFF code 21
// (direct); each model section loads the test plug-in, whose default layout
// has 32 channels (192-byte plain messages).
inline const char* const kJoltaIni =
    "[SYSTEM]\n"
    "Test=0\n"
    "[MODULE]\n"
    "3=JoltaTest\n"
    "8=DorvaTest\n"
    "21=JoltaFF\n"
    "22=PardoCell\n"
    "[JoltaTest]\n"
    "DataLength=192\n"
    "HWID=7777\n"
    "Name=JoltaT\n"
    "DLLFile=libcorvel_test_plugin.so\n"
    "[DorvaTest]\n"
    "DataLength=192\n"
    "HWID=D535\n"
    "Name=DorvaT\n"
    "DLLFile=libcorvel_test_plugin.so\n"
    "[JoltaFF]\n"
    "DataLength=192\n"
    "HWID=7778\n"
    "Name=JoltaF\n"
    "DLLFile=libcorvel_test_plugin.so\n"
    "[PardoCell]\n"
    "DataLength=192\n"
    "HWID=9536\n"
    "Name=PardoC\n"
    "DLLFile=libcorvel_test_plugin.so\n"
    "[NoPlugin]\n"
    "Name=None\n"
    "DLLFile=libcorvel_not_there.so\n";

constexpr uint16_t kJoltaTestProductId = 0x7777;

inline const uint8_t kMac1[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x31};
inline const uint8_t kMac2[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x32};
inline const uint8_t kMac3[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x33};

// Auto Save's store, recording what it is asked.
class RecordingRowStore : public IDeviceRowStore {
 public:
  bool SaveDeviceRows(CDEVICE& device) override {
    std::lock_guard lock(m_mutex);
    m_saved.push_back(device.GetName());
    return true;
  }
  bool DeleteDeviceRows(CDEVICE& /*device*/) override { return true; }
  std::vector<std::string> Saved() {
    std::lock_guard lock(m_mutex);
    return m_saved;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_saved;
};

class JoltaTest : public DeviceListTest {
 protected:
  void SetUp() override {
    DeviceListTest::SetUp();
    m_oldTolerance = gHeartbeatTolerance.load();
    m_oldCounter = gDeviceNameCounter.load();
    gHeartbeatTolerance = 0;
    gDeviceNameCounter = 0;
    home.Write("CORVELOPC.ini", kJoltaIni);
    {
      std::lock_guard lock(PluginScript().mutex);
      PluginScript().chTypes = StandardChTypes();
    }
    MakeList();
    RegisterBuiltInSeries(*list);
    list->SetItemMap(&itemMap);
  }

  void TearDown() override {
    // Connections end before the list that routes their messages.
    connections.clear();
    DeviceListTest::TearDown();
    gHeartbeatTolerance = m_oldTolerance;
    gDeviceNameCounter = m_oldCounter;
  }

  // A device as the loader makes one: registered, started, configured and
  // active, with the given protocol word.
  std::shared_ptr<CDEVICEJOLTA> AddJolta(const std::string& name, uint32_t protocol = PROTOCOL_PLAIN,
                                         const std::string& model = "JoltaTest", const uint8_t* mac = nullptr,
                                         int heartbeat = 0, bool configured = true) {
    return AddStarted<CDEVICEJOLTA>(name, model, "10.0.0.5", mac != nullptr ? mac : kMac1, 0, SERIES_JOLTA, protocol,
                                    kJoltaTestProductId, heartbeat, configured);
  }

  // A modular controller as the loader makes one: registered, started,
  // configured and active, in the 0xFF framing.
  std::shared_ptr<CDEVICEMIRRA> AddMirra(const std::string& name, const uint8_t* mac = kMac3) {
    return AddStarted<CDEVICEMIRRA>(name, "JoltaTest", "10.0.0.9", mac, 0, SERIES_MIRRA, PROTOCOL_FF);
  }

  // A slot-series unit as the loader makes one, reached through the
  // gateway: registered, started, configured and active, with the given
  // protocol word and slot 0 of the product id.
  std::shared_ptr<CDEVICESLOTPARDO> AddSlotSeriesUnit(const std::string& name, uint32_t protocol, uint16_t productId,
                                                      const uint8_t* mac) {
    return AddStarted<CDEVICESLOTPARDO>(name, "JoltaTest", "10.0.0.5", mac, 1, SERIES_SLOTPARDO, protocol, productId);
  }

  // A header of a message from the address of the devices AddJolta makes.
  static JoltaHeader From(uint8_t msgType, uint16_t subType = 0) {
    JoltaHeader h;
    h.msgType = msgType;
    h.subType = subType;
    const uint8_t ip[4] = {10, 0, 0, 5};
    std::copy(ip, ip + 4, h.srcIp);
    return h;
  }

  // A connection of the active-tag port from peer.
  CSOCKETMSG* Connect(const std::string& peer = "10.1.2.3") {
    senders.push_back(std::make_shared<FakeSender>(peer));
    connections.push_back(std::make_unique<CSOCKETMSG>(list.get(), senders.back()));
    return connections.back().get();
  }

  static int Feed(CSOCKETMSG* connection, const std::vector<uint8_t>& bytes) {
    return connection->SetParam(bytes.data(), static_cast<int>(bytes.size()));
  }

  // The listed device with the MAC once it is built; null when none comes.
  std::shared_ptr<CDEVICEJOLTA> WaitForDevice(const uint8_t mac[6]) {
    std::shared_ptr<CDEVICE> found;
    WaitUntil([&] {
      found = list->FindDeviceByMac(mac);
      return found && found->m_bConfigured.load() != 0 && found->m_bActive.load() != 0;
    });
    return std::dynamic_pointer_cast<CDEVICEJOLTA>(found);
  }

  // Client writes reach the devices through the OPC callbacks on the list's
  // item map (call from SetUp, before devices are made).
  void UseOpcCallbacks() {
    opc = std::make_unique<COPCPROC>(list.get());
    list->SetItemMap(&opc->GetItemMap());
  }
  // True once a client's write finds the tag through the callbacks' map.
  bool TakesWrites(const CTAG& tag) const {
    return opc && tag.GetItemHandle() != 0 && opc->GetItemMap().Contains(tag.GetItemHandle());
  }

  // A copy of the tag's value.
  static OwnedVariant Value(const CTAG& tag) {
    OwnedVariant v;
    tag.GetValue(v.v);
    return v;
  }

  // The last value published for the tag's item.
  static ToolkitCall LastUpdate(const CTAG& tag) {
    ToolkitCall last;
    for (auto& call : FlushPublication())
      if (call.handle == tag.GetItemHandle()) last = call;
    return last;
  }

  // True once a log line holding text has come through.
  bool WaitForLine(const std::string& text) {
    return WaitUntil([&] { return HasLine(log->Lines(), text); });
  }

  // Waits until the new-device worker has nothing left to do.
  bool WaitNewDeviceIdle() {
    return WaitUntil([&] { return list->GetNewDeviceThread()->QueuedCount() == 0; });
  }

  COPCItemMap itemMap;
  // Set by UseOpcCallbacks; outlives the list (members go after TearDown).
  std::unique_ptr<COPCPROC> opc;
  RecordingRowStore rowStore;
  std::vector<std::shared_ptr<FakeSender>> senders;
  std::vector<std::unique_ptr<CSOCKETMSG>> connections;

 private:
  // productId 0: the model keeps the one the plug-in gave.
  template <class Device>
  std::shared_ptr<Device> AddStarted(const std::string& name, const std::string& model, const std::string& ip,
                                     const uint8_t* mac, uint8_t useOpcGw, int8_t series, uint32_t protocol,
                                     uint16_t productId = 0, int heartbeat = 0, bool configured = true) {
    auto device = std::dynamic_pointer_cast<Device>(list->AddDevice(name, model, ip, mac, nullptr, useOpcGw, series));
    EXPECT_TRUE(device != nullptr);
    if (!device) return nullptr;
    device->m_bRegistered = 1;
    device->m_nProtocolVer = protocol;
    if (productId != 0) device->SetModel(static_cast<int16_t>(productId));
    device->Start(ip, 502, heartbeat, 0, 0, 100, 3000);
    device->CreatePluginDevice();
    device->m_bConfigured = configured ? 1 : 0;
    device->m_bActive = 1;
    return device;
  }

  int m_oldTolerance = 0;
  int m_oldCounter = 0;
};

}  // namespace corvel_test
