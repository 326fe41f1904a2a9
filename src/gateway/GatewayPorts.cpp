/*
 * Searches the slave listener's map for the first slave connection that match accepts.
 */
#include "gateway/GatewayPorts.h"

std::shared_ptr<CSocketSlaveDevice> CPortSlaveMap::FindFirst(
    const std::function<bool(const CSocketSlaveDevice&)>& match) const {
  std::shared_ptr<CSocketSlaveDevice> found;
  m_map.ForEach([&](int /*handle*/, IConnectionSender* /*socket*/, IPortConnection* object) {
    auto* port = dynamic_cast<CSlavePortObject*>(object);
    // Returning true continues the walk; returning false stops it once a match is found.
    if (port == nullptr || !match(*port->Slave())) return true;
    found = port->Slave();
    return false;
  });
  return found;
}
