#pragma once

// The plug-in's list of connections. A handle is the connection's position
// in the list plus DEV_HANDLE_FIRST; a removed connection leaves a gap that
// the next creation fills. Host threads call in concurrently, so the list is
// locked, and a connection in use stays alive until its call ends even when
// another thread removes it.

#include <memory>
#include <mutex>
#include <vector>

#include "cmodule.h"

namespace corvel::plugin {

constexpr int kMaxConnections = DEV_HANDLE_LAST - DEV_HANDLE_FIRST + 1;

class ModuleList {
 public:
  ~ModuleList();

  // Stores the connection in the first gap (or at the end); returns its
  // handle. Raises 6001 when every handle is taken.
  int Add(std::shared_ptr<CMODULE> module);
  // The connection of a handle; raises 4002 when the handle fails the check.
  std::shared_ptr<CMODULE> Get(int hConnection) const;
  // Null instead of raising.
  std::shared_ptr<CMODULE> Find(int hConnection) const;
  // Empties the handle's position (4002 when it fails the check); the last
  // position leaves the list.
  void Remove(int hConnection);
  // Deletes every connection in list order.
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<CMODULE>> m_modules;
};

ModuleList& Modules();

// Runs work(module) on a checked handle, one operation at a time per
// connection.
template <class Work>
void WithModule(int hConnection, Work&& work) {
  std::shared_ptr<CMODULE> module = Modules().Get(hConnection);
  std::lock_guard lock(module->OperationLock());
  work(*module);
}

}  // namespace corvel::plugin
