/*
 * Keeps the gateway's slave connections keyed by connection handle behind one mutex, and searches
 * them by MAC through FindSlaveInMap. Every member holds that mutex for its whole body, so a
 * search, a snapshot or a removal never sees the map half changed. What leaves the map goes out as
 * a shared reference, so a connection returned stays alive after the map drops it.
 */
#include "gateway/SlaveMap.h"

#include "gateway/SocketSlaveDevice.h"

std::shared_ptr<CSocketSlaveDevice> FindSlaveInMap(const ISlaveMap* map, int64_t macValue,
                                                   const CSocketSlaveDevice* except) {
  // A null map or a macValue of 0 gives null without walking the map.
  if (map == nullptr || macValue == 0) return nullptr;
  return map->FindFirst(
      [&](const CSocketSlaveDevice& slave) { return &slave != except && slave.GetMacValue() == macValue; });
}

void CSlaveMap::Insert(int handle, std::shared_ptr<CSocketSlaveDevice> slave) {
  std::lock_guard lock(m_mutex);
  // Assignment replaces any entry already under handle and drops the map's reference to the old
  // connection.
  m_map[handle] = std::move(slave);
}

std::shared_ptr<CSocketSlaveDevice> CSlaveMap::Take(int handle) {
  std::lock_guard lock(m_mutex);
  auto it = m_map.find(handle);
  if (it == m_map.end()) return nullptr;
  auto slave = std::move(it->second);
  m_map.erase(it);
  return slave;
}

std::vector<std::shared_ptr<CSocketSlaveDevice>> CSlaveMap::TakeAll() {
  std::lock_guard lock(m_mutex);
  std::vector<std::shared_ptr<CSocketSlaveDevice>> all;
  // The values are moved out, leaving null entries that clear removes before the lock is released,
  // so no one sees them.
  for (auto& [handle, slave] : m_map) all.push_back(std::move(slave));
  m_map.clear();
  return all;
}

std::shared_ptr<CSocketSlaveDevice> CSlaveMap::Find(int handle) const {
  std::lock_guard lock(m_mutex);
  auto it = m_map.find(handle);
  return it == m_map.end() ? nullptr : it->second;
}

size_t CSlaveMap::Size() const {
  std::lock_guard lock(m_mutex);
  return m_map.size();
}

std::vector<std::shared_ptr<CSocketSlaveDevice>> CSlaveMap::Snapshot() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::shared_ptr<CSocketSlaveDevice>> all;
  for (const auto& [handle, slave] : m_map) all.push_back(slave);
  return all;
}

std::shared_ptr<CSocketSlaveDevice> CSlaveMap::FindFirst(
    const std::function<bool(const CSocketSlaveDevice&)>& match) const {
  std::lock_guard lock(m_mutex);
  for (const auto& [handle, slave] : m_map)
    if (slave && match(*slave)) return slave;
  return nullptr;
}
