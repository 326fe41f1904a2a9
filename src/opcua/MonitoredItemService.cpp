// Monitored items: CreateMonitoredItems, ModifyMonitoredItems,
// DeleteMonitoredItems and SetMonitoringMode.

#include <algorithm>
#include <cmath>

#include "opcua/Limits.h"
#include "opcua/Server.h"
#include "opcua/Services.h"
#include "opcua/StatusCodes.h"

namespace opcua::service {

namespace {

bool ValidMode(MonitoringMode mode) {
  return mode == MonitoringMode::Disabled || mode == MonitoringMode::Sampling || mode == MonitoringMode::Reporting;
}

bool ValidTimestamps(TimestampsToReturn t) {
  return t >= TimestampsToReturn::Source && t <= TimestampsToReturn::Neither;
}

// The parameters the server grants. An item's value is pushed by the
// program, so any sampling interval goes; sampled attributes are read no
// faster than the server's rate. Without a filter an item reports every
// change of value, status or source time.
StatusCode Revise(const MonitoringParameters& requested, uint32_t attributeId, bool pushed, double publishingInterval,
                  uint32_t rateMs, MonitoredItem::Parameters& out) {
  out.clientHandle = requested.clientHandle;
  double interval = requested.samplingInterval;
  if (!std::isfinite(interval) || interval < 0) interval = publishingInterval;
  if (!pushed) interval = std::max(interval, static_cast<double>(rateMs));
  out.samplingInterval = std::min(interval, limits::kMaxSamplingIntervalMs);
  out.queueSize = std::clamp<uint32_t>(requested.queueSize, 1, limits::kMaxQueueSize);
  out.discardOldest = requested.discardOldest;
  out.trigger = pushed ? DataChangeTrigger::StatusValueTimestamp : DataChangeTrigger::StatusValue;
  out.deadbandType = DeadbandType::None;
  out.deadbandValue = 0;
  const ExtensionObject& filter = requested.filter;
  if (filter.IsNull()) return status::Good;
  if (attributeId != attr::Value) return status::BadFilterNotAllowed;
  DataChangeFilter change;
  if (!DecodeExtension(filter, change)) return status::BadMonitoredItemFilterUnsupported;
  if (change.trigger < DataChangeTrigger::Status || change.trigger > DataChangeTrigger::StatusValueTimestamp) {
    return status::BadMonitoredItemFilterInvalid;
  }
  if (change.deadbandType == DeadbandType::Percent) return status::BadMonitoredItemFilterUnsupported;
  if (change.deadbandType != DeadbandType::None && change.deadbandType != DeadbandType::Absolute) {
    return status::BadDeadbandFilterInvalid;
  }
  if (change.deadbandType == DeadbandType::Absolute && !(change.deadbandValue >= 0)) {
    return status::BadDeadbandFilterInvalid;
  }
  out.trigger = change.trigger;
  out.deadbandType = change.deadbandType;
  out.deadbandValue = change.deadbandValue;
  return status::Good;
}

// Gives a monitored item its first value (or, when it is enabled again, the current one).
void Prime(AddressSpace& space, MonitoredItem& item) {
  if (item.Mode() == MonitoringMode::Disabled) return;
  if (item.Sampled()) {
    item.nextSample = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double, std::milli>(item.Params().samplingInterval));
    item.OnValue(space.Read(item.Target()));
  } else if (const Item* source = space.FindItem(item.WatchedItem())) {
    item.OnValue(AddressSpace::ItemValue(*source));
  }
}

MonitoredItemCreateResult CreateOne(ServiceCall& call, Subscription& subscription,
                                    const MonitoredItemCreateRequest& request, TimestampsToReturn timestamps) {
  MonitoredItemCreateResult result;
  AddressSpace& space = call.server.Space();
  const ReadValueId& target = request.itemToMonitor;
  if (subscription.Items().size() >= limits::kMaxMonitoredItemsPerSubscription) {
    result.statusCode = status::BadTooManyMonitoredItems;
    return result;
  }
  NodeRef node = space.Resolve(target.nodeId);
  if (!node) {
    result.statusCode = status::BadNodeIdUnknown;
    if (target.nodeId.ns == AddressSpace::kItemNamespace && target.nodeId.kind == NodeId::Kind::String) {
      call.server.ReportUnknownItem(*call.session, target.nodeId.text);
    }
    return result;
  }
  if (space.ReadAttribute(node, target.attributeId).status == status::BadAttributeIdInvalid) {
    result.statusCode = status::BadAttributeIdInvalid;
    return result;
  }
  if (!ValidMode(request.monitoringMode)) {
    result.statusCode = status::BadMonitoringModeInvalid;
    return result;
  }
  bool pushed = node.kind == NodeRef::Kind::Item && target.attributeId == attr::Value;
  MonitoredItem::Parameters params;
  result.statusCode = Revise(request.requestedParameters, target.attributeId, pushed,
                             subscription.GetSettings().publishingInterval, call.server.RateMs(), params);
  if (result.statusCode != status::Good) return result;

  auto item = std::make_unique<MonitoredItem>(subscription, subscription.NextMonitoredItemId(), target,
                                              pushed ? node.branch->id : std::string(), &space);
  item->SetParameters(params);
  item->SetTimestamps(timestamps);
  item->SetMode(request.monitoringMode);
  MonitoredItem* added = subscription.Add(std::move(item));
  Prime(space, *added);
  result.monitoredItemId = added->Id();
  result.revisedSamplingInterval = params.samplingInterval;
  result.revisedQueueSize = params.queueSize;
  return result;
}

}  // namespace

void CreateMonitoredItems(ServiceCall& call, CreateMonitoredItemsRequest& request) {
  Subscription* subscription = call.session->FindSubscription(request.subscriptionId);
  if (!subscription) return call.Fault(status::BadSubscriptionIdInvalid);
  if (request.itemsToCreate.empty()) return call.Fault(status::BadNothingToDo);
  if (request.itemsToCreate.size() > limits::kMaxMonitoredItemsPerCall) {
    return call.Fault(status::BadTooManyOperations);
  }
  if (!ValidTimestamps(request.timestampsToReturn)) return call.Fault(status::BadTimestampsToReturnInvalid);
  CreateMonitoredItemsResponse response;
  for (const MonitoredItemCreateRequest& item : request.itemsToCreate) {
    response.results.push_back(CreateOne(call, *subscription, item, request.timestampsToReturn));
  }
  call.Reply(response);
}

void ModifyMonitoredItems(ServiceCall& call, ModifyMonitoredItemsRequest& request) {
  Subscription* subscription = call.session->FindSubscription(request.subscriptionId);
  if (!subscription) return call.Fault(status::BadSubscriptionIdInvalid);
  if (request.itemsToModify.empty()) return call.Fault(status::BadNothingToDo);
  if (request.itemsToModify.size() > limits::kMaxMonitoredItemsPerCall) {
    return call.Fault(status::BadTooManyOperations);
  }
  if (!ValidTimestamps(request.timestampsToReturn)) return call.Fault(status::BadTimestampsToReturnInvalid);
  ModifyMonitoredItemsResponse response;
  for (const MonitoredItemModifyRequest& change : request.itemsToModify) {
    MonitoredItemModifyResult result;
    MonitoredItem* item = subscription->Find(change.monitoredItemId);
    if (!item) {
      result.statusCode = status::BadMonitoredItemIdInvalid;
    } else {
      MonitoredItem::Parameters params;
      result.statusCode = Revise(change.requestedParameters, item->Target().attributeId, !item->Sampled(),
                                 subscription->GetSettings().publishingInterval, call.server.RateMs(), params);
      if (result.statusCode == status::Good) {
        item->SetParameters(params);
        item->SetTimestamps(request.timestampsToReturn);
        result.revisedSamplingInterval = params.samplingInterval;
        result.revisedQueueSize = params.queueSize;
      }
    }
    response.results.push_back(std::move(result));
  }
  call.Reply(response);
}

void DeleteMonitoredItems(ServiceCall& call, DeleteMonitoredItemsRequest& request) {
  Subscription* subscription = call.session->FindSubscription(request.subscriptionId);
  if (!subscription) return call.Fault(status::BadSubscriptionIdInvalid);
  if (request.monitoredItemIds.empty()) return call.Fault(status::BadNothingToDo);
  DeleteMonitoredItemsResponse response;
  for (uint32_t id : request.monitoredItemIds) {
    std::unique_ptr<MonitoredItem> item = subscription->Remove(id);
    response.results.push_back(item ? status::Good : status::BadMonitoredItemIdInvalid);
  }
  call.Reply(response);
}

void SetMonitoringMode(ServiceCall& call, SetMonitoringModeRequest& request) {
  Subscription* subscription = call.session->FindSubscription(request.subscriptionId);
  if (!subscription) return call.Fault(status::BadSubscriptionIdInvalid);
  if (request.monitoredItemIds.empty()) return call.Fault(status::BadNothingToDo);
  if (!ValidMode(request.monitoringMode)) return call.Fault(status::BadMonitoringModeInvalid);
  SetMonitoringModeResponse response;
  for (uint32_t id : request.monitoredItemIds) {
    MonitoredItem* item = subscription->Find(id);
    if (item) {
      bool wasDisabled = item->Mode() == MonitoringMode::Disabled;
      item->SetMode(request.monitoringMode);
      if (wasDisabled) Prime(call.server.Space(), *item);
    }
    response.results.push_back(item ? status::Good : status::BadMonitoredItemIdInvalid);
  }
  call.Reply(response);
}

}  // namespace opcua::service
