/*
 * Holds every connection as a shared pointer in one vector behind one mutex, with the vector
 * position giving the handle. Get and Find check a handle and hand out a shared pointer, so a
 * caller keeps its connection alive after a concurrent Remove. Remove and Clear detach pointers
 * under the lock and destroy them after it is released. Modules() creates the single list on first
 * use.
 */
#include "ModuleList.h"

#include "DevError.h"

namespace corvel::plugin {

ModuleList::~ModuleList() { Clear(); }

int ModuleList::Add(std::shared_ptr<CMODULE> module) {
  std::lock_guard lock(m_mutex);
  for (size_t i = 0; i < m_modules.size(); ++i) {
    if (!m_modules[i]) {
      m_modules[i] = std::move(module);
      return DEV_HANDLE_FIRST + static_cast<int>(i);
    }
  }
  if (m_modules.size() >= static_cast<size_t>(kMaxConnections)) Raise(DEV_FUNCTION_FAIL);
  m_modules.push_back(std::move(module));
  return DEV_HANDLE_FIRST + static_cast<int>(m_modules.size()) - 1;
}

std::shared_ptr<CMODULE> ModuleList::Find(int hConnection) const {
  // Unsigned subtraction wraps a handle below DEV_HANDLE_FIRST to a huge value, so one comparison
  // rejects handles on both sides before the lock is taken.
  unsigned position = static_cast<unsigned>(hConnection) - DEV_HANDLE_FIRST;
  if (position >= static_cast<unsigned>(kMaxConnections)) return nullptr;
  std::lock_guard lock(m_mutex);
  if (position >= m_modules.size()) return nullptr;
  return m_modules[position];
}

std::shared_ptr<CMODULE> ModuleList::Get(int hConnection) const {
  std::shared_ptr<CMODULE> module = Find(hConnection);
  if (!module) Raise(DEV_HANDLE_ERROR);
  return module;
}

void ModuleList::Remove(int hConnection) {
  std::shared_ptr<CMODULE> removed;
  {
    std::lock_guard lock(m_mutex);
    unsigned position = static_cast<unsigned>(hConnection) - DEV_HANDLE_FIRST;
    if (position >= m_modules.size() || !m_modules[position]) Raise(DEV_HANDLE_ERROR);
    // The moved pointer may be the last owner; its destructor runs when the function returns,
    // after the lock scope.
    removed = std::move(m_modules[position]);
    // Only the end is trimmed; a gap in the middle stays null so other handles keep their
    // positions.
    if (position + 1 == m_modules.size()) m_modules.pop_back();
  }
  // Closing the socket happens outside the list lock.
}

void ModuleList::Clear() {
  std::vector<std::shared_ptr<CMODULE>> modules;
  {
    std::lock_guard lock(m_mutex);
    // Swapping empties the list under the lock, and the connections are destroyed afterwards
    // without holding it.
    modules.swap(m_modules);
  }
  for (auto& module : modules) module.reset();
}

ModuleList& Modules() {
  static ModuleList list;
  return list;
}

}  // namespace corvel::plugin
