// Attribute: Read and Write. A Read with maxAge 0 of item values and every
// Write reach the program's callbacks, so they run on the session's callback
// thread; everything else is answered from the address space at once. Both
// are an operator's right: an observer's writes are refused and its maxAge 0
// reads answered from the cache.

#include <cstring>

#include "opcua/Limits.h"
#include "opcua/Server.h"
#include "opcua/Services.h"
#include "opcua/StatusCodes.h"
#include "opcua/UaLog.h"
#include "opcua/ValueConvert.h"
#include "platform/TimeUtil.h"

namespace opcua::service {

namespace {

// Item nodes are ns=1 string ids whose text is the item id, so that text can go straight to
// FindItem.
bool IsItemName(const NodeId& id) { return id.ns == AddressSpace::kItemNamespace && id.kind == NodeId::Kind::String; }

// Source keeps only the source time, Server only the server time, Both keeps both and Neither
// clears both. Picoseconds are always cleared.
void KeepTimestamps(DataValue& dv, TimestampsToReturn which) {
  if (which == TimestampsToReturn::Server || which == TimestampsToReturn::Neither) dv.sourceTimestamp = 0;
  if (which == TimestampsToReturn::Source || which == TimestampsToReturn::Neither) dv.serverTimestamp = 0;
  dv.sourcePicoseconds = dv.serverPicoseconds = 0;
}

// A value still to be read from the device, outside the lock.
struct DeviceRead {
  // index is the slot in the results that this read fills later. value, quality and timestamp hold
  // copies of the cached data and are the callback's in/out arguments.
  size_t index;
  ItemHandle handle;
  VARIANT value;
  uint16_t quality;
  FILETIME timestamp;
};

// Reads every node from the address space (lock held); item values that
// come from the device are listed in deviceReads when that is asked for.
std::vector<DataValue> ReadFromSpace(ServiceCall& call, const ReadRequest& request, bool fromDevice,
                                     std::vector<DeviceRead>& deviceReads) {
  // Results come back in request order. Each device read pushes an empty placeholder so that later
  // indices still line up, and ReadThroughDevice fills it in.
  AddressSpace& space = call.server.Space();
  std::vector<DataValue> results;
  results.reserve(request.nodesToRead.size());
  for (const ReadValueId& rv : request.nodesToRead) {
    // Only a whole Value read of an existing item goes to the device; one with an index range is
    // answered from the cache.
    if (fromDevice && rv.attributeId == attr::Value && rv.indexRange.empty() && IsItemName(rv.nodeId)) {
      if (Item* item = space.FindItem(rv.nodeId.text)) {
        // Seeds the callback with the cached value, quality and source time, the last converted to
        // a FILETIME.
        DeviceRead read{results.size(), item->handle, {}, item->quality, platform::TicksToFileTime(static_cast<uint64_t>(item->sourceTime))};
        VariantInit(&read.value);
        VariantCopy(&read.value, &item->value);
        deviceReads.push_back(read);
        results.emplace_back();
        continue;
      }
    }
    DataValue dv = space.Read(rv);
    // An unknown ns=1 string id is reported to the server along with the session.
    if (dv.status == status::BadNodeIdUnknown && IsItemName(rv.nodeId)) {
      call.server.ReportUnknownItem(*call.session, rv.nodeId.text);
    }
    // A non-operator gets the write bit cleared from UserAccessLevel, so a read-write level comes
    // back read-only, as a Byte.
    if (rv.attributeId == attr::UserAccessLevel && call.session->role != Role::Operator && dv.value.IsScalar()) {
      // What this user may do: read only.
      if (const auto* access = std::get_if<uint64_t>(&dv.value.scalar)) {
        dv.value = Variant::Byte(static_cast<uint8_t>(*access & ~uint64_t{kAccessWrite}));
      }
    }
    KeepTimestamps(dv, request.timestampsToReturn);
    results.push_back(std::move(dv));
  }
  return results;
}

// Runs on the session's callback thread. The session is looked up again by its token because it
// may have closed while this call waited in the queue; a closed session makes the whole request
// fail with BadSessionClosed.
void ReadThroughDevice(Server& server, std::shared_ptr<Connection> connection, uint32_t requestId, NodeId token,
                       ReadRequest& request) {
  ServiceCall call(server, std::move(connection), requestId);
  call.header = request.requestHeader;
  call.lock.lock();
  call.session = server.FindSession(token);
  if (!call.session) return call.Fault(status::BadSessionClosed);
  std::vector<DeviceRead> deviceReads;
  ReadResponse response;
  response.results = ReadFromSpace(call, request, true, deviceReads);
  // The lock is released before any callback runs, so device reads happen without it.
  call.lock.unlock();

  // The callback is loaded again because it may have changed since Read checked it. Without it, or
  // once callbacks are no longer allowed, each device read answers BadShutdown.
  DeviceReadProc proc = server.deviceReadProc.load();
  for (DeviceRead& read : deviceReads) {
    DataValue& dv = response.results[read.index];
    if (proc && server.CallbacksAllowed()) {
      proc(read.handle, &read.value, &read.quality, &read.timestamp);
      // The answer is built from what the callback left in value, quality and timestamp. The
      // server time is the moment of the reply.
      dv = ItemDataValue(read.value, read.quality);
      dv.sourceTimestamp = static_cast<DateTime>(platform::FileTimeToTicks(read.timestamp));
      dv.serverTimestamp = Now();
      KeepTimestamps(dv, request.timestampsToReturn);
    } else {
      dv = DataValue::Bad(status::BadShutdown);
    }
    // The copy is cleared on both paths.
    VariantClear(&read.value);
  }
  call.Reply(response);
}

// One value to hand to the write callback, outside the lock.
struct PendingWrite {
  size_t index;
  ItemHandle handle;
  VARIANT value;
};

// The order of the checks decides the status: unknown node, attribute id out of range, then any
// attribute other than Value, or a node that is not an item (BadNotWritable). After that come a
// read-only item, an index range, and a missing value. handle is set only on Good.
StatusCode PrepareWrite(AddressSpace& space, const WriteValue& wv, bool toItemType, VARIANT& converted,
                        ItemHandle& handle) {
  NodeRef node = space.Resolve(wv.nodeId);
  if (!node) return status::BadNodeIdUnknown;
  if (wv.attributeId < attr::NodeId || wv.attributeId > attr::AccessLevelEx) return status::BadAttributeIdInvalid;
  if (wv.attributeId != attr::Value || node.kind != NodeRef::Kind::Item) return status::BadNotWritable;
  const Item& item = *node.branch->item;
  if (!item.writable) return status::BadNotWritable;
  if (!wv.indexRange.empty()) return status::BadIndexRangeInvalid;
  if (!wv.value.hasValue) return status::BadTypeMismatch;
  // With convertWrites off, VT_EMPTY is passed instead of the item's type.
  StatusCode code = ConvertToVarType(wv.value.value, toItemType ? item.Type() : VARTYPE{VT_EMPTY}, converted);
  if (code != status::Good) return code;
  handle = item.handle;
  return status::Good;
}

// Every write is checked under the lock and keeps its status in its own slot. Only those that
// passed are handed to the callback, after the lock is released.
void WriteThroughCallback(Server& server, std::shared_ptr<Connection> connection, uint32_t requestId, NodeId token,
                          WriteRequest& request) {
  ServiceCall call(server, std::move(connection), requestId);
  call.header = request.requestHeader;
  call.lock.lock();
  call.session = server.FindSession(token);
  if (!call.session) return call.Fault(status::BadSessionClosed);
  WriteResponse response;
  std::vector<PendingWrite> pending;
  WriteNotifyProc proc = server.writeProc.load();
  for (const WriteValue& wv : request.nodesToWrite) {
    // The index equals the result's position, which is also the write's position in nodesToWrite.
    PendingWrite write{response.results.size(), 0, {}};
    VariantInit(&write.value);
    StatusCode code = PrepareWrite(server.Space(), wv, server.convertWrites.load(), write.value, write.handle);
    // Without a write callback, a write that passed all checks still answers BadNotWritable.
    if (code == status::Good && !proc) code = status::BadNotWritable;
    if (code == status::Good) {
      pending.push_back(write);
    } else {
      VariantClear(&write.value);
    }
    response.results.push_back(code);
  }
  call.lock.unlock();

  for (PendingWrite& write : pending) {
    StatusCode& result = response.results[write.index];
    if (server.CallbacksAllowed()) {
      uint32_t error = 0;
      // Callback error 0 means Good, OPC_E_INVALIDHANDLE means BadNodeIdUnknown, and any other
      // error means BadDeviceFailure.
      proc(write.handle, &write.value, &error);
      result = error == 0 ? status::Good
                          : (error == OPC_E_INVALIDHANDLE ? status::BadNodeIdUnknown : status::BadDeviceFailure);
    } else {
      result = status::BadShutdown;
    }
    VariantClear(&write.value);
  }
  call.Reply(response);
}

}  // namespace

// Any of these checks faults the whole request, with no per-node results. Written as a negation,
// the maxAge test also rejects NaN when maxAge is floating point.
void Read(ServiceCall& call, ReadRequest& request) {
  if (request.nodesToRead.empty()) return call.Fault(status::BadNothingToDo);
  if (request.nodesToRead.size() > limits::kMaxNodesPerRead) return call.Fault(status::BadTooManyOperations);
  if (!(request.maxAge >= 0)) return call.Fault(status::BadMaxAgeInvalid);
  if (request.timestampsToReturn < TimestampsToReturn::Source ||
      request.timestampsToReturn > TimestampsToReturn::Neither) {
    return call.Fault(status::BadTimestampsToReturnInvalid);
  }
  // A read from the device is an operator's right; others get the cache.
  bool fromDevice = request.maxAge == 0 && call.server.deviceReadProc.load() != nullptr &&
                    call.session->role == Role::Operator;
  // The device path is taken only when at least one Value read names an existing item. Otherwise
  // the request is answered right away instead of waiting on the session's thread.
  if (fromDevice) {
    fromDevice = false;
    for (const ReadValueId& rv : request.nodesToRead) {
      if (rv.attributeId == attr::Value && IsItemName(rv.nodeId) && call.server.Space().FindItem(rv.nodeId.text)) {
        fromDevice = true;
        break;
      }
    }
  }
  if (fromDevice) {
    Server& server = call.server;
    // The request is moved into the task, so it must not be used after this line. The server is
    // captured by reference and the session by token, so the session is looked up again when the
    // task runs.
    call.server.PostToSession(*call.session,
                              [&server, connection = call.connection, requestId = call.requestId,
                               token = call.session->AuthenticationToken(), request = std::move(request)]() mutable {
                                ReadThroughDevice(server, std::move(connection), requestId, token, request);
                              });
    return;
  }
  // Never filled, because fromDevice is false.
  std::vector<DeviceRead> none;
  ReadResponse response;
  response.results = ReadFromSpace(call, request, false, none);
  call.Reply(response);
}

void Write(ServiceCall& call, WriteRequest& request) {
  if (request.nodesToWrite.empty()) return call.Fault(status::BadNothingToDo);
  if (request.nodesToWrite.size() > limits::kMaxNodesPerWrite) return call.Fault(status::BadTooManyOperations);
  // A non-operator gets a normal response with BadUserAccessDenied for every write, not a fault,
  // and the refusal is logged.
  if (call.session->role != Role::Operator) {
    LogLine("write of " + std::to_string(request.nodesToWrite.size()) + " value(s) by " + call.session->UserText() +
            " (" + RoleName(call.session->role) + ") refused: operators only");
    WriteResponse response;
    response.results.assign(request.nodesToWrite.size(), status::BadUserAccessDenied);
    return call.Reply(response);
  }
  Server& server = call.server;
  // Nothing is checked before posting; every node check happens later on the session's thread,
  // under the lock.
  call.server.PostToSession(*call.session,
                            [&server, connection = call.connection, requestId = call.requestId,
                             token = call.session->AuthenticationToken(), request = std::move(request)]() mutable {
                              WriteThroughCallback(server, std::move(connection), requestId, token, request);
                            });
}

}  // namespace opcua::service
