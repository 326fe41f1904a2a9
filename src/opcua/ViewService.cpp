// View: Browse, BrowseNext, TranslateBrowsePathsToNodeIds, RegisterNodes and
// UnregisterNodes.

#include <algorithm>
#include <cstring>

#include "opcua/Limits.h"
#include "opcua/Server.h"
#include "opcua/Services.h"
#include "opcua/StatusCodes.h"

namespace opcua::service {

namespace {

// A null wanted type matches every reference. A wanted type outside namespace 0, or not numeric,
// never matches, because only standard reference types can be compared.
bool TypeMatches(uint32_t type, const NodeId& wanted, bool includeSubtypes) {
  if (wanted.IsNull()) return true;
  if (wanted.ns != 0 || wanted.kind != NodeId::Kind::Numeric) return false;
  return type == wanted.numeric || (includeSubtypes && IsSubtypeOf(type, wanted.numeric));
}

// Only a standard node in namespace 0 whose class is ReferenceType qualifies.
bool IsReferenceType(const NodeId& id) {
  if (id.ns != 0 || id.kind != NodeId::Kind::Numeric) return false;
  const StandardNode* node = FindStandardNode(id.numeric);
  return node && node->nodeClass == NodeClass::ReferenceType;
}

ReferenceDescription Describe(AddressSpace& space, const Reference& ref, uint32_t resultMask) {
  ReferenceDescription d;
  // The target's node id is always filled. Every other field is set only when its bit is in
  // resultMask.
  d.nodeId = space.IdOf(ref.target);
  if (resultMask & kResultReferenceType) d.referenceTypeId = NodeId(0, ref.type);
  if (resultMask & kResultIsForward) d.isForward = ref.forward;
  NodeClass nodeClass = space.ClassOf(ref.target);
  if (resultMask & kResultNodeClass) d.nodeClass = nodeClass;
  if (resultMask & kResultBrowseName) d.browseName = space.BrowseNameOf(ref.target);
  if (resultMask & kResultDisplayName) d.displayName = space.DisplayNameOf(ref.target);
  // The node class is always looked up because the type-definition choice needs it. A type
  // definition is given only for Object and Variable targets.
  if ((resultMask & kResultTypeDefinition) && (nodeClass == NodeClass::Object || nodeClass == NodeClass::Variable)) {
    d.typeDefinition = space.TypeDefinitionOf(ref.target);
  }
  return d;
}

// The continuation id is copied as four bytes in host byte order. A client must hand these bytes
// back unchanged.
ByteString ContinuationBytes(uint32_t id) {
  ByteString b;
  b.data.resize(sizeof id);
  std::memcpy(b.data.data(), &id, sizeof id);
  return b;
}

bool ContinuationId(const ByteString& b, uint32_t& id) {
  // Any length other than four bytes is an invalid point.
  if (b.data.size() != sizeof id) return false;
  std::memcpy(&id, b.data.data(), sizeof id);
  return true;
}

// Returns up to max references and keeps the rest behind a continuation point.
void Page(Session& session, std::vector<ReferenceDescription>&& all, uint32_t max, BrowseResult& result) {
  // When everything fits, no continuation point is made.
  if (all.size() <= max) {
    result.references = std::move(all);
    return;
  }
  std::vector<ReferenceDescription> rest(std::make_move_iterator(all.begin() + max),
                                         std::make_move_iterator(all.end()));
  all.resize(max);
  // The rest is saved with the same max, so BrowseNext pages at the same size. For example, 250
  // references with max 100 give 100 now and save 150; the next call gives 100 and saves 50; the
  // last gives 50 and no point.
  uint32_t id = session.SaveContinuation(std::move(rest), max);
  // An id of 0 means no continuation point was available. The result then carries the status and
  // no references at all, because the first page was never moved into it.
  if (id == 0) {
    result.statusCode = status::BadNoContinuationPoints;
    return;
  }
  result.references = std::move(all);
  result.continuationPoint = ContinuationBytes(id);
}

BrowseResult BrowseOne(ServiceCall& call, const BrowseDescription& what, uint32_t max) {
  BrowseResult result;
  AddressSpace& space = call.server.Space();
  NodeRef node = space.Resolve(what.nodeId);
  if (!node) {
    result.statusCode = status::BadNodeIdUnknown;
    return result;
  }
  // The range check relies on the enum's order from Forward to Both.
  if (what.browseDirection < BrowseDirection::Forward || what.browseDirection > BrowseDirection::Both) {
    result.statusCode = status::BadBrowseDirectionInvalid;
    return result;
  }
  // An unknown reference type is an error. A null one means every type.
  if (!what.referenceTypeId.IsNull() && !IsReferenceType(what.referenceTypeId)) {
    result.statusCode = status::BadReferenceTypeIdInvalid;
    return result;
  }
  std::vector<Reference> refs;
  space.ReferencesOf(node, refs);
  std::vector<ReferenceDescription> all;
  for (const Reference& ref : refs) {
    if (what.browseDirection == BrowseDirection::Forward && !ref.forward) continue;
    if (what.browseDirection == BrowseDirection::Inverse && ref.forward) continue;
    if (!TypeMatches(ref.type, what.referenceTypeId, what.includeSubtypes)) continue;
    // A nodeClassMask of 0 keeps every class. Otherwise the target's NodeClass value must share a
    // bit with the mask.
    if (what.nodeClassMask && !(what.nodeClassMask & static_cast<uint32_t>(space.ClassOf(ref.target)))) continue;
    all.push_back(Describe(space, ref, what.resultMask));
  }
  // Errors inside BrowseOne become per-node statuses, never a fault for the whole request.
  Page(*call.session, std::move(all), max, result);
  return result;
}

// The item id that a browse path names below Objects or an item folder
// (its names in namespace 1 joined with '.'), or empty.
std::string NamedItemId(AddressSpace& space, const BrowsePath& path) {
  NodeRef start = space.Resolve(path.startingNode);
  std::string id;
  // A folder or an item starts the id with its branch id. The standard Objects folder starts it
  // empty, and any other start names no item.
  if (start.kind == NodeRef::Kind::Folder || start.kind == NodeRef::Kind::Item) {
    id = start.branch->id;
  } else if (!(start.kind == NodeRef::Kind::Standard && start.standard->id == id::ObjectsFolder)) {
    return std::string();
  }
  for (const RelativePathElement& e : path.relativePath.elements) {
    // For example, a folder "Plant" with the names "Line1" and "Temp" gives "Plant.Line1.Temp".
    // Any name outside the item namespace, or any inverse step, gives empty.
    if (e.targetName.ns != AddressSpace::kItemNamespace || e.isInverse) return std::string();
    if (!id.empty()) id += '.';
    id += e.targetName.name;
  }
  return id;
}

BrowsePathResult TranslateOne(ServiceCall& call, const BrowsePath& path) {
  BrowsePathResult result;
  AddressSpace& space = call.server.Space();
  NodeRef start = space.Resolve(path.startingNode);
  if (!start) {
    result.statusCode = status::BadNodeIdUnknown;
    return result;
  }
  const auto& elements = path.relativePath.elements;
  if (elements.empty()) {
    result.statusCode = status::BadNothingToDo;
    return result;
  }
  // Every name is checked before the walk, so a path with an empty name anywhere fails even if an
  // earlier step already finds nothing.
  for (const RelativePathElement& e : elements) {
    if (e.targetName.name.empty()) {
      result.statusCode = status::BadBrowseNameInvalid;
      return result;
    }
  }
  // The walk keeps the set of nodes reached after each element and follows one element from all of
  // them at once.
  std::vector<NodeRef> current{start};
  std::vector<Reference> refs;
  for (const RelativePathElement& e : elements) {
    std::vector<NodeRef> next;
    for (const NodeRef& node : current) {
      refs.clear();
      space.ReferencesOf(node, refs);
      for (const Reference& ref : refs) {
        // Forward references are followed for normal elements and inverse references for inverse
        // ones.
        if (ref.forward == e.isInverse) continue;
        if (!TypeMatches(ref.type, e.referenceTypeId, e.includeSubtypes)) continue;
        if (!(space.BrowseNameOf(ref.target) == e.targetName)) continue;
        // A node reached along several references is listed only once.
        if (std::find(next.begin(), next.end(), ref.target) == next.end()) next.push_back(ref.target);
      }
    }
    current.swap(next);
    // No later element can match once the set is empty, so the walk stops early.
    if (current.empty()) break;
  }
  if (current.empty()) {
    result.statusCode = status::BadNoMatch;
    std::string itemId = NamedItemId(space, path);
    // If the path names an item id that the address space does not hold, the server is told about
    // that id for this session.
    if (!itemId.empty() && !space.FindItem(itemId)) call.server.ReportUnknownItem(*call.session, itemId);
    return result;
  }
  // Each target carries only its node id.
  for (const NodeRef& node : current) {
    BrowsePathTarget target;
    target.targetId = space.IdOf(node);
    result.targets.push_back(std::move(target));
  }
  return result;
}

// A node id whose identifier is no longer than a node id's may be (4096
// characters of a string, 4096 bytes of an opaque id).
bool WithinIdLimits(const NodeId& id) {
  constexpr size_t kMaxIdentifier = 4096;
  if (id.kind == NodeId::Kind::Opaque) return id.text.size() <= kMaxIdentifier;
  if (id.kind != NodeId::Kind::String) return true;
  size_t characters = 0;
  // Bytes of the form 10xxxxxx are UTF-8 continuation bytes and are not counted, so "é" (two
  // bytes) counts as one character.
  for (char c : id.text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return characters <= kMaxIdentifier;
}

}  // namespace

void Browse(ServiceCall& call, BrowseRequest& request) {
  if (request.nodesToBrowse.empty()) return call.Fault(status::BadNothingToDo);
  if (request.nodesToBrowse.size() > limits::kMaxNodesPerBrowse) return call.Fault(status::BadTooManyOperations);
  // Only the default null view is supported. Any named view faults the whole request.
  if (!request.view.viewId.IsNull()) return call.Fault(status::BadViewIdUnknown);
  uint32_t max = request.requestedMaxReferencesPerNode;
  // A requested max of 0, or one above the server limit, means the server limit.
  if (max == 0 || max > limits::kMaxReferencesPerNode) max = limits::kMaxReferencesPerNode;
  BrowseResponse response;
  for (const BrowseDescription& what : request.nodesToBrowse) response.results.push_back(BrowseOne(call, what, max));
  call.Reply(response);
}

void BrowseNext(ServiceCall& call, BrowseNextRequest& request) {
  if (request.continuationPoints.empty()) return call.Fault(status::BadNothingToDo);
  if (request.continuationPoints.size() > limits::kMaxNodesPerBrowse) {
    return call.Fault(status::BadTooManyOperations);
  }
  BrowseNextResponse response;
  for (const ByteString& point : request.continuationPoints) {
    BrowseResult result;
    uint32_t id = 0, max = 0;
    std::vector<ReferenceDescription> rest;
    // A point is invalid when its bytes are malformed or the session does not hand back a saved
    // page for that id.
    if (!ContinuationId(point, id) || !call.session->TakeContinuation(id, rest, max)) {
      result.statusCode = status::BadContinuationPointInvalid;
    } else if (!request.releaseContinuationPoints) {
      Page(*call.session, std::move(rest), max, result);
    }
    response.results.push_back(std::move(result));
  }
  call.Reply(response);
}

void TranslateBrowsePaths(ServiceCall& call, TranslateBrowsePathsRequest& request) {
  if (request.browsePaths.empty()) return call.Fault(status::BadNothingToDo);
  if (request.browsePaths.size() > limits::kMaxNodesPerTranslate) return call.Fault(status::BadTooManyOperations);
  TranslateBrowsePathsResponse response;
  for (const BrowsePath& path : request.browsePaths) response.results.push_back(TranslateOne(call, path));
  call.Reply(response);
}

// Every id of this server is already as quick to serve as any other id it
// could hand out, so a registered id is the id the client gave (an unknown
// one too: it is not checked here), and unregistering has nothing to free.
void RegisterNodes(ServiceCall& call, RegisterNodesRequest& request) {
  if (request.nodesToRegister.empty()) return call.Fault(status::BadNothingToDo);
  if (request.nodesToRegister.size() > limits::kMaxNodesPerRegisterNodes) {
    return call.Fault(status::BadTooManyOperations);
  }
  // Every id is checked before any reply. One id over the limit faults the whole request.
  if (!std::all_of(request.nodesToRegister.begin(), request.nodesToRegister.end(), WithinIdLimits)) {
    return call.Fault(status::BadNodeIdInvalid);
  }
  RegisterNodesResponse response;
  response.registeredNodeIds = std::move(request.nodesToRegister);
  call.Reply(response);
}

void UnregisterNodes(ServiceCall& call, UnregisterNodesRequest& request) {
  if (request.nodesToUnregister.empty()) return call.Fault(status::BadNothingToDo);
  if (request.nodesToUnregister.size() > limits::kMaxNodesPerRegisterNodes) {
    return call.Fault(status::BadTooManyOperations);
  }
  // Only the count is checked. The ids themselves are not examined, and the response is empty.
  UnregisterNodesResponse response;
  call.Reply(response);
}

}  // namespace opcua::service
