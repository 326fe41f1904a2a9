#pragma once

// The map of one TCP listener: connection handle (the accepted socket's
// number, unique among live connections) to the connection and the protocol
// object serving it. The listener changes it on the main thread only, under
// the map's lock; other threads (the gateway's) walk it under the same lock.
// Objects are shared: a device may hold its gateway connection's object
// beyond the connection's end.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/IConnectionSender.h"

template <class T>
struct ConnectionEntry {
  std::shared_ptr<IConnectionSender> socket;
  std::shared_ptr<T> object;  // null while nothing serves the connection
};

template <class T>
class CConnectionMap {
 public:
  CConnectionMap() = default;
  CConnectionMap(const CConnectionMap&) = delete;
  CConnectionMap& operator=(const CConnectionMap&) = delete;

  void Insert(int handle, std::shared_ptr<IConnectionSender> socket, std::shared_ptr<T> object) {
    std::lock_guard lock(m_mutex);
    m_map[handle] = ConnectionEntry<T>{std::move(socket), std::move(object)};
  }

  // Takes the entry out; the caller ends its object.
  std::optional<ConnectionEntry<T>> Take(int handle) {
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(handle);
    if (it == m_map.end()) return std::nullopt;
    ConnectionEntry<T> entry = std::move(it->second);
    m_map.erase(it);
    return entry;
  }

  std::vector<ConnectionEntry<T>> TakeAll() {
    std::lock_guard lock(m_mutex);
    std::vector<ConnectionEntry<T>> all;
    for (auto& [handle, entry] : m_map) all.push_back(std::move(entry));
    m_map.clear();
    return all;
  }

  bool Contains(int handle) const {
    std::lock_guard lock(m_mutex);
    return m_map.count(handle) != 0;
  }

  // The entry's connection when it is the given one, for the main thread's
  // handlers (an entry of another connection under the same handle is stale).
  bool Holds(int handle, const IConnectionSender* socket) const {
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(handle);
    return it != m_map.end() && it->second.socket.get() == socket;
  }

  // The object under handle, or null. Main thread (the only one that ends objects).
  T* Find(int handle) const {
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(handle);
    return it == m_map.end() ? nullptr : it->second.object.get();
  }

  size_t Size() const {
    std::lock_guard lock(m_mutex);
    return m_map.size();
  }

  // Entries that hold an object.
  size_t ObjectCount() const {
    std::lock_guard lock(m_mutex);
    size_t count = 0;
    for (const auto& [handle, entry] : m_map)
      if (entry.object) ++count;
    return count;
  }

  // The first object for which match holds, in handle order; null when none.
  std::shared_ptr<T> FindIf(const std::function<bool(T&)>& match) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [handle, entry] : m_map)
      if (entry.object && match(*entry.object)) return entry.object;
    return nullptr;
  }

  // Calls fn(handle, connection, object) for every entry, in handle order,
  // under the lock; fn returns false to stop.
  void ForEach(const std::function<bool(int, IConnectionSender*, T*)>& fn) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [handle, entry] : m_map)
      if (!fn(handle, entry.socket.get(), entry.object.get())) return;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<int, ConnectionEntry<T>> m_map;
};
