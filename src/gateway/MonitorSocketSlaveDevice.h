#pragma once

// The reaper of gateway slave connections: it lists the connections that
// have not registered, and the main window's 40 s timer closes those that
// are still neither registered nor linked to a device 60 s after they
// connected (so a silent connection lives between 60 and 100 s).

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CSocketSlaveDevice;

class CMonitorSocketSlaveDevice {
 public:
  void Add(const std::shared_ptr<CSocketSlaveDevice>& slave);
  // No effect when the connection is not listed.
  void Remove(const CSocketSlaveDevice* slave);
  // Main thread: closes every listed connection whose registration time is
  // up and takes it off the list.
  void CheckTimeout();
  void CheckTimeout(int64_t nowMs);

  size_t Count() const;
  bool Contains(const CSocketSlaveDevice* slave) const;

 private:
  struct Entry {
    const CSocketSlaveDevice* key;
    std::weak_ptr<CSocketSlaveDevice> slave;
  };
  mutable std::mutex m_mutex;
  std::vector<Entry> m_lstSlaves;
};
