#pragma once

// One monitored item of a subscription: the attribute it follows, its
// queue of changes and the filter that decides what is a change. The value
// of an item is pushed in by the address space as the program updates it;
// every other attribute is sampled on the subscription's cycle.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "opcua/AddressSpace.h"
#include "opcua/Structures.h"

namespace opcua {

class Subscription;

class MonitoredItem final : public ValueObserver {
 public:
  struct Parameters {
    uint32_t clientHandle = 0;
    double samplingInterval = 0;
    uint32_t queueSize = 1;
    bool discardOldest = true;
    DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
    DeadbandType deadbandType = DeadbandType::None;
    double deadbandValue = 0;
  };

  // watchedItem: the item id whose value this follows (it then listens to
  // the address space until destroyed); empty for a sampled attribute.
  MonitoredItem(Subscription& owner, uint32_t id, ReadValueId target, std::string watchedItem,
                AddressSpace* space = nullptr);
  ~MonitoredItem();
  MonitoredItem(const MonitoredItem&) = delete;
  MonitoredItem& operator=(const MonitoredItem&) = delete;

  uint32_t Id() const { return m_id; }
  const ReadValueId& Target() const { return m_target; }
  const std::string& WatchedItem() const { return m_watched; }
  bool Sampled() const { return m_watched.empty(); }

  MonitoringMode Mode() const { return m_mode; }
  void SetMode(MonitoringMode mode);
  TimestampsToReturn Timestamps() const { return m_timestamps; }
  void SetTimestamps(TimestampsToReturn t) { m_timestamps = t; }
  const Parameters& Params() const { return m_params; }
  void SetParameters(const Parameters& params);

  // A new value (pushed or sampled): queued when the filter calls it a change.
  void OnValue(const DataValue& value) override;
  bool Reportable() const { return m_mode == MonitoringMode::Reporting && !m_queue.empty(); }
  bool HasQueued() const { return !m_queue.empty(); }
  // Moves queued values into out, at most up to max entries and while the
  // estimated encoded size stays under budget.
  void Take(std::vector<MonitoredItemNotification>& out, size_t max, size_t& bytes, size_t budget);

  std::chrono::steady_clock::time_point nextSample{};
  bool inReadyList = false;  // kept by the subscription

 private:
  bool IsChange(const DataValue& value) const;

  Subscription& m_owner;
  AddressSpace* m_space;
  uint32_t m_id;
  ReadValueId m_target;
  std::string m_watched;
  MonitoringMode m_mode = MonitoringMode::Reporting;
  TimestampsToReturn m_timestamps = TimestampsToReturn::Both;
  Parameters m_params;
  std::deque<DataValue> m_queue;
  DataValue m_last;
  bool m_haveLast = false;
};

}  // namespace opcua
