#pragma once

// The map of gateway slave connections (port 9500) as the gateway reads it.
// The listener edits it on the main thread; master threads, the dispatcher
// and the slave connections themselves search it by MAC from any thread.
// A search holds the map's lock only while it walks and hands out a shared
// reference, so that a connection found stays alive while it is used even
// when the main thread drops it meanwhile.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CSocketSlaveDevice;

class ISlaveMap {
 public:
  virtual ~ISlaveMap() = default;
  // The first connection in map order that match accepts, or null. match
  // runs under the map's lock: it must only read the connection.
  virtual std::shared_ptr<CSocketSlaveDevice> FindFirst(
      const std::function<bool(const CSocketSlaveDevice&)>& match) const = 0;
};

// The first connection other than except whose MAC is known and packs to
// macValue (MacToInt64); null when none. A MAC of all zeros is never known.
std::shared_ptr<CSocketSlaveDevice> FindSlaveInMap(const ISlaveMap* map, int64_t macValue,
                                                   const CSocketSlaveDevice* except = nullptr);

// A plain map from connection handle to slave connection.
class CSlaveMap : public ISlaveMap {
 public:
  void Insert(int handle, std::shared_ptr<CSocketSlaveDevice> slave);
  // Takes the entry out; null when there is none.
  std::shared_ptr<CSocketSlaveDevice> Take(int handle);
  std::vector<std::shared_ptr<CSocketSlaveDevice>> TakeAll();
  std::shared_ptr<CSocketSlaveDevice> Find(int handle) const;
  size_t Size() const;
  std::vector<std::shared_ptr<CSocketSlaveDevice>> Snapshot() const;

  std::shared_ptr<CSocketSlaveDevice> FindFirst(
      const std::function<bool(const CSocketSlaveDevice&)>& match) const override;

 private:
  mutable std::mutex m_mutex;
  std::map<int, std::shared_ptr<CSocketSlaveDevice>> m_map;
};
