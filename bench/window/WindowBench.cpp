// The main window with 1000 devices and 5000 tags, on the offscreen
// platform, in a temporary home:
//   1. the once-a-second refresh of the tag list of a device with 64 tags,
//   2. the tree at 500 devices: a rebuild (nothing changed), a switch of the
//      order, and the refresh timer after one device was added,
//   3. the event loop's longest stall while a thread adds 500 devices (as
//      the new-device worker does) and the refresh timer redraws the tree,
//   4. the same tree steps at 1000 devices.

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "base/SharedDefs.h"
#include "devices/Device.h"
#include "platform/MainThread.h"
#include "shell/FrmMain.h"
#include "tree/Tag.h"

namespace {

constexpr int kDevices = 500;
constexpr int kTagsOfShownDevice = 64;
// 1000 devices hold 5000 tags in all (the item limit): 64 on the shown
// device, 4 on the next 59, 5 on the others.
int TagsOf(int n) { return n == 0 ? kTagsOfShownDevice : n < 60 ? 4 : 5; }

struct Stats {
  double p50, p99, max;
};

Stats Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  return {at(0.5), at(0.99), ms.back()};
}

std::shared_ptr<CDEVICE> AddDevice(CIODEVLIST& list, int n, int tags) {
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  const std::string name = StringFormat("dev%04d", n);
  const std::string ip = StringFormat("10.0.%d.%d", n / 200, n % 200 + 1);
  auto device = list.AddDevice(name, "NoPlugin", ip, mac, nullptr, 0, SERIES_JOLTA);
  if (!device) return nullptr;
  device->SetTypeName(n % 3 == 0 ? "JoltaA" : n % 3 == 1 ? "JoltaD" : "DorvaE");
  device->m_nQuality = 0xC0;
  for (int t = 0; t < tags; ++t) {
    CTAG* tag = CTAG::Create(device.get(), device.get(), t % 2 == 0 ? TAG_R4 : TAG_I4, list.GetItemMap());
    tag->m_nTagID = static_cast<int16_t>(2001 + t);
    tag->m_nChIndex = t;
    tag->CreateOpcItem(StringFormat("ch%02d", t), "channel", "V", 0, t, t, 2001 + t);
  }
  device->m_bActive = 1;
  device->m_bConfigured = 1;
  list.RebuildNameLists();
  return device;
}

// CPU time of the calling thread.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Time the calling thread spent ready to run but waiting for a core
// (/proc schedstat); 0 when the kernel does not tell.
double ThreadRunQueueMs() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (f == nullptr) return 0;
  unsigned long long running = 0, waiting = 0;
  const int n = std::fscanf(f, "%llu %llu", &running, &waiting);
  std::fclose(f);
  return n == 2 ? static_cast<double>(waiting) / 1e6 : 0;
}

// The tree steps at one fleet size, each timed over 20 runs.
struct TreeSteps {
  Stats rebuild;  // RefreshDeviceTree with nothing changed
  Stats added;    // the refresh timer after one device was added
  Stats order;    // a switch of the order (every heading replaced)
};

TreeSteps TimeTreeSteps(TfrmMain& w, CIODEVLIST& list, int& added) {
  std::vector<double> rebuild, timer, order;
  QElapsedTimer t;
  for (int i = 0; i < 20; ++i) {
    t.start();
    w.RefreshDeviceTree();
    rebuild.push_back(t.nsecsElapsed() / 1e6);
  }
  for (int i = 0; i < 20; ++i) {
    AddDevice(list, added++, 0);
    list.SetTreeChanged();
    t.start();
    w.UITimer1Timer();
    timer.push_back(t.nsecsElapsed() / 1e6);
  }
  for (int i = 0; i < 20; ++i) {
    t.start();
    i % 2 == 0 ? w.muByModuleClick() : w.muByConnectionClick();
    order.push_back(t.nsecsElapsed() / 1e6);
  }
  // The 20 devices leave again, so that the fleet keeps its size.
  for (int i = 0; i < 20; ++i) list.DeleteDevice(list.GetDevice(static_cast<int>(list.GetDeviceCount()) - 1).get());
  added -= 20;
  list.RebuildNameLists();
  w.RefreshDeviceTree();
  return {Summarise(rebuild), Summarise(timer), Summarise(order)};
}

void PrintTreeSteps(int devices, const TreeSteps& s) {
  std::printf("tree rebuild, nothing changed (%4d devices): p50 %.2f ms  p99 %.2f ms  max %.2f ms  (20 runs)\n",
              devices, s.rebuild.p50, s.rebuild.p99, s.rebuild.max);
  std::printf("refresh after one new device  (%4d devices): p50 %.2f ms  p99 %.2f ms  max %.2f ms  (20 runs)\n",
              devices, s.added.p50, s.added.p99, s.added.max);
  std::printf("switch of the order            (%4d devices): p50 %.2f ms  p99 %.2f ms  max %.2f ms  (20 runs)\n",
              devices, s.order.p50, s.order.p99, s.order.max);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string home = (std::filesystem::temp_directory_path() / "corvel-window-bench").string() + "/";
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  ::setenv("CORVELOPC_HOME", home.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  RegWriteInt("SOFTWARE\\VANDREL\\CorvelOPC\\System", "Active Tag Port", 0);
  RegWriteInt("SOFTWARE\\VANDREL\\CorvelOPC\\System", "Tulmar&Vexo Port", 0);
  RegWriteInt("SOFTWARE\\VANDREL\\CorvelOPC\\System", "OPC UA Port", 0);

  {
    TfrmMain w({}, true);
    if (!w.FormCreate()) return 1;
    w.Ports()->SetPort(PortKind::kSlave, 0);
    w.Ports()->SetPort(PortKind::kCommand, 0);
    w.resize(1280, 800);
    w.show();
    platform::WaitWithEvents([&] { return w.IsInitDone(); }, std::chrono::seconds(30));
    CIODEVLIST& list = *w.DevList();

    // 1 and 2: 500 devices, one of them with 64 tags.
    auto shown = AddDevice(list, 0, TagsOf(0));
    for (int n = 1; n < kDevices; ++n) AddDevice(list, n, TagsOf(n));
    int added = kDevices;
    w.RefreshDeviceTree();
    const TreeSteps at500 = TimeTreeSteps(w, list, added);

    w.SelectDeviceNode(shown.get());
    std::vector<double> refresh;
    std::vector<double> fill;
    for (int i = 0; i < 200; ++i) {
      // New values for every tag, then the timer's refresh.
      for (auto& tag : shown->GetTags()) {
        VARIANT v;
        VariantInit(&v);
        tag->GetValue(v);
        if (v.vt == VT_R4) v.fltVal += 0.125f; else v.lVal += 1;
        tag->StoreValue(v);
      }
      QElapsedTimer t;
      t.start();
      w.UITimer1Timer();
      refresh.push_back(t.nsecsElapsed() / 1e6);
      if (i % 10 == 0) {
        t.start();
        w.tvDACChange();
        fill.push_back(t.nsecsElapsed() / 1e6);
      }
    }

    // 3: a thread adds devices up to 1000, one every 5 ms, while the refresh
    // timer redraws the tree each second; a 5 ms timer measures the gaps.
    std::atomic<bool> adding{true};
    std::thread worker([&] {
      for (int n = added; n < 2 * kDevices; ++n) {
        AddDevice(list, n, TagsOf(n));
        list.SetTreeChanged();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      adding = false;
    });
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    // Each gap between two ticks, on the wall clock and as the main thread's
    // own CPU time: on a machine shared with other work a gap also holds the
    // time the thread waited for a core.
    double longest = 0;
    double longestBusyOfIt = 0;
    double longestQueuedOfIt = 0;
    double longestBusy = 0;
    double lastCpu = ThreadCpuMs();
    double lastQueued = ThreadRunQueueMs();
    int ticks = 0;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      const double cpu = ThreadCpuMs();
      const double queued = ThreadRunQueueMs();
      const double gap = (now - last) / 1e6;
      if (gap > longest) {
        longest = gap;
        longestBusyOfIt = cpu - lastCpu;
        longestQueuedOfIt = queued - lastQueued;
      }
      longestBusy = std::max(longestBusy, cpu - lastCpu);
      last = now;
      lastCpu = cpu;
      lastQueued = queued;
      ++ticks;
    });
    probe.start();
    platform::WaitWithEvents([&] { return !adding.load(); }, std::chrono::minutes(5));
    // One more refresh tick after the last device.
    platform::WaitWithEvents([] { return false; }, std::chrono::milliseconds(1200));
    probe.stop();
    worker.join();
    added = 2 * kDevices;
    const double addSeconds = clock.nsecsElapsed() / 1e9;
    const int treeDevices = static_cast<int>(list.GetDeviceCount());
    size_t tags = 0;
    for (const auto& device : list.GetDevices()) tags += device->GetTags().size();

    // 4: the tree steps at 1000 devices.
    const TreeSteps at1000 = TimeTreeSteps(w, list, added);

    const Stats f = Summarise(refresh), l = Summarise(fill);
    std::printf("devices %d, tags %zu\n", treeDevices, tags);
    PrintTreeSteps(kDevices, at500);
    std::printf("tag-list refresh (64 tags):         p50 %.2f ms  p99 %.2f ms  max %.2f ms  (200 runs)\n", f.p50, f.p99,
                f.max);
    std::printf("tag-list fill (64 tags):            p50 %.2f ms  max %.2f ms  (20 runs)\n", l.p50, l.max);
    std::printf("adding 500 devices (1000 in all, %.1f s, %d ticks, %d devices listed):\n", addSeconds, ticks,
                treeDevices);
    std::printf(
        "  longest event-loop stall %.1f ms (main thread busy %.1f ms, waiting for a core %.1f ms of it); "
        "longest busy stall %.1f ms\n",
        longest, longestBusyOfIt, longestQueuedOfIt, longestBusy);
    PrintTreeSteps(2 * kDevices, at1000);
  }
  std::filesystem::remove_all(home);
  return 0;
}
