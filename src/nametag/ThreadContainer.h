#pragma once

// A list and an ordered map of owned items, each guarded by its own lock:
// inserts, clears and look-ups all hold it, so several threads may use one
// container at once. Items live until the container is cleared or goes.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace RTU_PROTOCOL {

class CThreadContainer {
 public:
  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }

 protected:
  std::recursive_mutex m_mutex;
};

template <class T>
class CThreadList : public CThreadContainer {
 public:
  ~CThreadList() { Clear(true); }
  void Add(T* item) {
    std::lock_guard lock(m_mutex);
    m_items.emplace_back(item);
  }
  size_t GetCount() {
    std::lock_guard lock(m_mutex);
    return m_items.size();
  }
  // Null when index is not below the count.
  T* GetAt(size_t index) {
    std::lock_guard lock(m_mutex);
    return index < m_items.size() ? m_items[index].get() : nullptr;
  }
  // Empties the list; the items are deleted when deleteItems, else let go.
  void Clear(bool deleteItems) {
    std::lock_guard lock(m_mutex);
    if (!deleteItems)
      for (auto& item : m_items) item.release();
    m_items.clear();
  }

 private:
  std::vector<std::unique_ptr<T>> m_items;
};

template <class K, class T>
class CThreadMap : public CThreadContainer {
 public:
  ~CThreadMap() { Clear(true); }
  T* Find(const K& key) {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(key);
    return it == m_items.end() ? nullptr : it->second.get();
  }
  // An item already stored under key is deleted and replaced.
  void Insert(const K& key, T* item) {
    std::lock_guard lock(m_mutex);
    m_items[key].reset(item);
  }
  // The item under key, or the one make() returns, inserted under the same lock.
  template <class Make>
  T* FindOrInsert(const K& key, Make make) {
    std::lock_guard lock(m_mutex);
    auto& slot = m_items[key];
    if (!slot) slot.reset(make());
    return slot.get();
  }
  void Clear(bool deleteItems) {
    std::lock_guard lock(m_mutex);
    if (!deleteItems)
      for (auto& entry : m_items) entry.second.release();
    m_items.clear();
  }

 private:
  std::map<K, std::unique_ptr<T>> m_items;
};

}  // namespace RTU_PROTOCOL
