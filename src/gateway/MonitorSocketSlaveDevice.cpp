/*
 * Keeps a mutex-guarded list of slave connections awaiting registration, each held weakly with its
 * raw address as the lookup key. CheckTimeout drops entries whose connection is gone, pulls out
 * those whose registration time is up, and disconnects them after releasing the lock.
 */
#include "gateway/MonitorSocketSlaveDevice.h"

#include <algorithm>

#include "gateway/GatewayDefs.h"
#include "gateway/SocketSlaveDevice.h"

void CMonitorSocketSlaveDevice::Add(const std::shared_ptr<CSocketSlaveDevice>& slave) {
  if (!slave) return;
  std::lock_guard lock(m_mutex);
  // The raw address lets Remove and Contains find the entry even after the weak pointer has
  // expired.
  m_lstSlaves.push_back({slave.get(), slave});
}

void CMonitorSocketSlaveDevice::Remove(const CSocketSlaveDevice* slave) {
  std::lock_guard lock(m_mutex);
  auto it = std::find_if(m_lstSlaves.begin(), m_lstSlaves.end(), [&](const Entry& e) { return e.key == slave; });
  if (it != m_lstSlaves.end()) m_lstSlaves.erase(it);
}

void CMonitorSocketSlaveDevice::CheckTimeout() { CheckTimeout(gateway::ClockMs()); }

void CMonitorSocketSlaveDevice::CheckTimeout(int64_t nowMs) {
  // The connections are closed after the list is let go: a close may end
  // up in Remove on this thread.
  std::vector<std::shared_ptr<CSocketSlaveDevice>> expired;
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_lstSlaves.begin(); it != m_lstSlaves.end();) {
      auto slave = it->slave.lock();
      if (!slave) {
        it = m_lstSlaves.erase(it);
      } else if (slave->IsRegisterTimeout(nowMs)) {
        expired.push_back(std::move(slave));
        it = m_lstSlaves.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slave : expired) {
    try {
      // Exceptions from one disconnect are swallowed so the remaining expired connections are
      // still closed.
      slave->SocketDisconnect(0);
    } catch (...) {
    }
  }
}

size_t CMonitorSocketSlaveDevice::Count() const {
  std::lock_guard lock(m_mutex);
  return m_lstSlaves.size();
}

bool CMonitorSocketSlaveDevice::Contains(const CSocketSlaveDevice* slave) const {
  std::lock_guard lock(m_mutex);
  return std::any_of(m_lstSlaves.begin(), m_lstSlaves.end(), [&](const Entry& e) { return e.key == slave; });
}
