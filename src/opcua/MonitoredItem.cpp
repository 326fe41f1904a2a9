#include "opcua/MonitoredItem.h"

#include <cmath>

#include "opcua/StatusCodes.h"
#include "opcua/Subscription.h"

namespace opcua {

namespace {

bool NumericValue(const Variant& v, double& out) {
  if (!v.IsScalar()) return false;
  switch (v.type) {
    case BuiltinType::SByte:
    case BuiltinType::Int16:
    case BuiltinType::Int32:
    case BuiltinType::Int64:
      out = static_cast<double>(ScalarInt(v.scalar));
      return true;
    case BuiltinType::Byte:
    case BuiltinType::UInt16:
    case BuiltinType::UInt32:
    case BuiltinType::UInt64:
      out = static_cast<double>(ScalarUInt(v.scalar));
      return true;
    case BuiltinType::Float:
    case BuiltinType::Double:
      out = ScalarDouble(v.scalar);
      return true;
    default:
      return false;
  }
}

size_t EstimateSize(const DataValue& dv) {
  size_t size = 32;
  if (dv.value.IsScalar()) size += ScalarString(dv.value.scalar).size();
  return size;
}

void ApplyTimestamps(DataValue& dv, TimestampsToReturn t) {
  if (t == TimestampsToReturn::Server || t == TimestampsToReturn::Neither) {
    dv.sourceTimestamp = 0;
    dv.sourcePicoseconds = 0;
  }
  if (t == TimestampsToReturn::Source || t == TimestampsToReturn::Neither) {
    dv.serverTimestamp = 0;
    dv.serverPicoseconds = 0;
  }
}

}  // namespace

MonitoredItem::MonitoredItem(Subscription& owner, uint32_t id, ReadValueId target, std::string watchedItem,
                             AddressSpace* space)
    : m_owner(owner),
      m_space(watchedItem.empty() ? nullptr : space),
      m_id(id),
      m_target(std::move(target)),
      m_watched(std::move(watchedItem)) {
  if (m_space) m_space->Watch(m_watched, this);
}

MonitoredItem::~MonitoredItem() {
  if (m_space) m_space->Unwatch(m_watched, this);
}

void MonitoredItem::SetMode(MonitoringMode mode) {
  m_mode = mode;
  if (mode == MonitoringMode::Disabled) {
    m_queue.clear();
    m_haveLast = false;
  }
  if (Reportable()) m_owner.MarkReady(this);
}

void MonitoredItem::SetParameters(const Parameters& params) {
  m_params = params;
  while (m_queue.size() > m_params.queueSize) {
    if (m_params.discardOldest) {
      m_queue.pop_front();
    } else {
      m_queue.pop_back();
    }
  }
}

bool MonitoredItem::IsChange(const DataValue& v) const {
  if (v.status != m_last.status) return true;
  if (m_params.trigger == DataChangeTrigger::Status) return false;
  double now = 0, before = 0;
  if (m_params.deadbandType == DeadbandType::Absolute && v.hasValue == m_last.hasValue && NumericValue(v.value, now) &&
      NumericValue(m_last.value, before)) {
    if (std::fabs(now - before) > m_params.deadbandValue) return true;
  } else if (IsStatusValueChange(m_last, v)) {
    return true;
  }
  return m_params.trigger == DataChangeTrigger::StatusValueTimestamp && v.sourceTimestamp != m_last.sourceTimestamp;
}

void MonitoredItem::OnValue(const DataValue& value) {
  if (m_mode == MonitoringMode::Disabled) return;
  if (m_haveLast && !IsChange(value)) return;
  m_last = value;
  m_haveLast = true;
  if (m_queue.size() >= m_params.queueSize && !m_queue.empty()) {
    bool flag = m_params.queueSize > 1;
    if (m_params.discardOldest) {
      m_queue.pop_front();
      if (flag && !m_queue.empty()) m_queue.front().status |= status::kOverflowBits;
      m_queue.push_back(value);
    } else {
      m_queue.back() = value;
      if (flag) m_queue.back().status |= status::kOverflowBits;
    }
  } else {
    m_queue.push_back(value);
  }
  if (m_mode == MonitoringMode::Reporting) m_owner.MarkReady(this);
}

void MonitoredItem::Take(std::vector<MonitoredItemNotification>& out, size_t max, size_t& bytes, size_t budget) {
  while (!m_queue.empty() && out.size() < max && bytes < budget) {
    MonitoredItemNotification n;
    n.clientHandle = m_params.clientHandle;
    n.value = std::move(m_queue.front());
    m_queue.pop_front();
    ApplyTimestamps(n.value, m_timestamps);
    bytes += EstimateSize(n.value);
    out.push_back(std::move(n));
  }
}

}  // namespace opcua
