/*
 * Keeps the OPC UA address space: a tree of branches keyed by dotted item ids, each branch perhaps
 * holding an item with its value and properties, beside the fixed standard nodes. Items are made,
 * updated and removed by handle. EnsureBranch creates missing parent branches, and Prune removes
 * branches left with neither item nor children. Changes reach two kinds of followers:
 * ItemListeners, each replayed every existing item when added, and ValueObservers watching one
 * item id, which may not exist yet. Read resolves a NodeId to a NodeRef, reads the attribute for
 * the node's class, and then applies any index range.
 */
#include "opcua/AddressSpace.h"

#include <algorithm>

#include "opcua/ItemListener.h"
#include "opcua/Limits.h"
#include "opcua/StatusCodes.h"
#include "opcua/ValueConvert.h"

namespace opcua {

namespace {

constexpr const char* kUaNamespace = "http://opcfoundation.org/UA/";
constexpr const char* kServerProfile = "http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice";

// Names of the item properties the program sets.
struct PropertyName {
  uint32_t id;
  const char* name;
};
// Looked up by DefaultPropertyName. An id not in the table gets a made-up name, e.g. 205 gives
// "Property 205".
constexpr PropertyName kPropertyNames[] = {
    {100, "EU Units"},
    {101, "Item Description"},
    {108, "Item Timezone"},
};
// This property's value is returned as an item's Description attribute.
constexpr uint32_t kDescriptionProperty = 101;

std::string DefaultPropertyName(uint32_t propertyId) {
  for (const PropertyName& p : kPropertyNames) {
    if (p.id == propertyId) return p.name;
  }
  return "Property " + std::to_string(propertyId);
}

Variant LocalizedTextArray(std::initializer_list<const char*> texts) {
  std::vector<Scalar> items;
  for (const char* t : texts) items.emplace_back(LocalizedText{"", t});
  return Variant::Array(BuiltinType::LocalizedText, std::move(items));
}

DataValue Plain(Variant v) { return DataValue::Of(std::move(v)); }

// A one-dimensional index range "n" or "n:m" (n < m).
bool ParseIndexRange(const std::string& text, uint32_t& first, uint32_t& last) {
  size_t colon = text.find(':');
  auto number = [](std::string_view t, uint32_t& out) {
    if (t.empty() || t.size() > 9) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint32_t>(c - '0');
    }
    return true;
  };
  std::string_view all(text);
  if (colon == std::string::npos) {
    if (!number(all, first)) return false;
    last = first;
    return true;
  }
  return number(all.substr(0, colon), first) && number(all.substr(colon + 1), last) && first < last;
}

// Slices value in place. For an array of 4 elements and "2:5": first 2 < 4, end = min(4, 6) = 4,
// and elements 2 and 3 remain. A range past the end is clamped. A start beyond the end gives
// BadIndexRangeNoData.
StatusCode ApplyIndexRange(Variant& value, const std::string& range) {
  uint32_t first = 0, last = 0;
  if (!ParseIndexRange(range, first, last)) return status::BadIndexRangeInvalid;
  if (value.isArray) {
    if (first >= value.array.size()) return status::BadIndexRangeNoData;
    size_t end = std::min<size_t>(value.array.size(), static_cast<size_t>(last) + 1);
    std::vector<Scalar> slice(value.array.begin() + first, value.array.begin() + static_cast<ptrdiff_t>(end));
    value.array = std::move(slice);
    // The old dimensions would no longer match the shorter array.
    value.dimensions.clear();
    return status::Good;
  }
  if (value.type == BuiltinType::String || value.type == BuiltinType::ByteString) {
    const std::string& text = ScalarString(value.scalar);
    if (first >= text.size()) return status::BadIndexRangeNoData;
    // substr clamps the count: "abcdef" with "1:3" gives "bcd", and with "4:10" gives "ef".
    value.scalar = text.substr(first, static_cast<size_t>(last) - first + 1);
    return status::Good;
  }
  // A scalar of any other type has nothing to index.
  return status::BadIndexRangeNoData;
}

}  // namespace

// Returns the first property with that id, or null.
const ItemProperty* Item::FindProperty(uint32_t propertyId) const {
  for (const ItemProperty& p : properties) {
    if (p.id == propertyId) return &p;
  }
  return nullptr;
}

// Gives the last dotted segment, e.g. "Plant.Line1.Temp" gives "Temp". An id without a dot is
// returned whole.
std::string_view Branch::Name() const {
  std::string_view v(id);
  size_t dot = v.rfind('.');
  return dot == std::string_view::npos ? v : v.substr(dot + 1);
}

// A null node leaves r default-constructed, so a missing standard node reads like an unknown id.
NodeRef NodeRef::Standard(const StandardNode* node) {
  NodeRef r;
  if (node) {
    r.kind = Kind::Standard;
    r.standard = node;
  }
  return r;
}

NodeRef NodeRef::Of(Branch* branch) {
  NodeRef r;
  // The kind is fixed when the ref is made; it does not follow a later CreateItem or RemoveItem on
  // the branch.
  r.kind = branch->item ? Kind::Item : Kind::Folder;
  r.branch = branch;
  return r;
}

NodeRef NodeRef::Property(Branch* branch, size_t index) {
  NodeRef r;
  r.kind = Kind::Property;
  r.branch = branch;
  r.property = index;
  return r;
}

// Set once, and reported by StandardValue as the start time and build date.
AddressSpace::AddressSpace() { m_identity.startTime = Now(); }

AddressSpace::~AddressSpace() = default;

ItemHandle AddressSpace::CreateItem(const std::string& itemId, const VARIANT& value, uint16_t quality, bool writable,
                                    std::shared_ptr<const std::atomic<int64_t>> confirmed, const DateTime* sourceTime,
                                    ItemOwner owner) {
  // Returns 0 for an empty id, for an id that already holds an item, or once m_nextHandle has come
  // round to 0, so 0 is never a valid handle. A branch that exists only as a folder may take an
  // item; e.g. "A", made as the parent of "A.B", can become an item itself.
  if (itemId.empty() || m_nextHandle == 0) return 0;
  auto existing = m_branches.find(itemId);
  if (existing != m_branches.end() && existing->second->item) return 0;
  Branch* branch = EnsureBranch(itemId);
  auto item = std::make_unique<Item>();
  item->handle = m_nextHandle++;
  item->branch = branch;
  VariantCopy(&item->value, &value);
  item->quality = quality;
  item->serverTime = Now();
  // Without a source time, the item's source time is its server time.
  item->sourceTime = sourceTime ? *sourceTime : item->serverTime;
  item->writable = writable;
  item->confirmed = std::move(confirmed);
  item->owner = std::move(owner);
  Item* raw = item.get();
  branch->item = std::move(item);
  m_byHandle.emplace(raw->handle, raw);
  // Observers that watched the id before it existed get its first value. Listeners are told after
  // them.
  if (m_watchers.count(itemId)) Notify(itemId, ItemValue(*raw));
  for (ItemListener* listener : m_listeners) TellCreated(*listener, *raw);
  return raw->handle;
}

bool AddressSpace::RemoveItem(ItemHandle handle) {
  auto it = m_byHandle.find(handle);
  if (it == m_byHandle.end()) return false;
  Branch* branch = it->second->branch;
  // The handle is gone before listeners hear of it, so a FindItem from a listener already fails.
  m_byHandle.erase(it);
  branch->item.reset();
  for (ItemListener* listener : m_listeners) listener->OnItemRemoved(handle);
  if (m_watchers.count(branch->id)) {
    DataValue gone = DataValue::Bad(status::BadNodeIdUnknown);
    gone.serverTimestamp = Now();
    Notify(branch->id, gone);
  }
  // Prune comes last, because Notify still uses branch->id and Prune may free the branch.
  Prune(branch);
  return true;
}

bool AddressSpace::SetItemDataType(ItemHandle handle, VARTYPE type) {
  Item* item = FindItem(handle);
  if (!item) return false;
  const uint32_t before = DataTypeOf(item->Type());
  item->fixedType = type;
  // Listeners hear only when the OPC data type derived from Type() differs from before.
  if (DataTypeOf(item->Type()) != before)
    for (ItemListener* listener : m_listeners) listener->OnItemRetyped(handle, DataTypeOf(item->Type()));
  return true;
}

bool AddressSpace::SetProperty(ItemHandle handle, uint32_t propertyId, const char* name, const VARIANT& value) {
  Item* item = FindItem(handle);
  if (!item) return false;
  // A null or empty name takes the default name for the id.
  std::string text = name && *name ? ToUtf8(name) : DefaultPropertyName(propertyId);
  ItemProperty* target = nullptr;
  for (ItemProperty& p : item->properties) {
    if (p.id == propertyId) target = &p;
  }
  // An existing property with the same id is overwritten in place. Otherwise, one is appended.
  if (!target) {
    item->properties.emplace_back();
    target = &item->properties.back();
    target->id = propertyId;
  }
  target->name = std::move(text);
  target->value = FromVariant(value);
  target->vt = value.vt;
  // Read returns this time as both timestamps of the property's value.
  target->changed = Now();
  return true;
}

// Returns true even when nothing differs. Then no timestamp moves either. A change without a
// sourceTime sets the source time to now.
bool AddressSpace::UpdateItem(ItemHandle handle, const VARIANT& value, uint16_t quality, const DateTime* sourceTime) {
  Item* item = FindItem(handle);
  if (!item) return false;
  bool changed =
      !SameValue(item->value, value) || item->quality != quality || (sourceTime && *sourceTime != item->sourceTime);
  if (!changed) return true;
  DataValue before;
  // The value before the change is converted only when some listener will compare it.
  if (!m_listeners.empty()) before = ItemValue(*item);
  DateTime now = Now();
  VariantCopy(&item->value, &value);
  item->quality = quality;
  item->sourceTime = sourceTime ? *sourceTime : now;
  item->serverTime = now;
  if (m_watchers.count(item->branch->id)) Notify(item->branch->id, ItemValue(*item));
  if (!m_listeners.empty()) {
    DataValue after = ItemValue(*item);
    // Listeners are told only if the converted status, value or source timestamp differs. A
    // quality change that maps to the same status reaches the watchers above, but not the
    // listeners.
    if (IsStatusValueChange(before, after) || before.sourceTimestamp != after.sourceTimestamp)
      for (ItemListener* listener : m_listeners) listener->OnItemChanged(handle, after);
  }
  return true;
}

Item* AddressSpace::FindItem(ItemHandle handle) {
  auto it = m_byHandle.find(handle);
  return it == m_byHandle.end() ? nullptr : it->second;
}

Item* AddressSpace::FindItem(const std::string& itemId) {
  auto it = m_branches.find(itemId);
  return it == m_branches.end() ? nullptr : it->second->item.get();
}

DataValue AddressSpace::ItemValue(const Item& item) {
  DataValue dv = ItemDataValue(item.value, item.quality);
  dv.sourceTimestamp = item.sourceTime;
  dv.serverTimestamp = item.serverTime;
  return dv;
}

// For a good value, the server timestamp becomes the later of serverTime and the confirmed time,
// e.g. 100 and 250 give 250.
DataValue AddressSpace::ReadItemValue(const Item& item) {
  DataValue dv = ItemValue(item);
  if (item.confirmed && status::IsGood(dv.status))
    dv.serverTimestamp = std::max(dv.serverTimestamp, item.confirmed->load(std::memory_order_relaxed));
  return dv;
}

bool IsStatusValueChange(const DataValue& last, const DataValue& now) {
  return now.status != last.status || now.hasValue != last.hasValue || !(now.value == last.value);
}

// Creation is reported before access, so a listener knows the handle when it gets its access
// rights.
void AddressSpace::TellCreated(ItemListener& listener, const Item& item) {
  listener.OnItemCreated(item.handle, item.branch->id, item.owner, DataTypeOf(item.Type()), ItemValue(item));
  listener.OnItemAccess(item.handle, item.writable, item.confirmed);
}

void AddressSpace::AddListener(ItemListener* listener) {
  // A null or already registered listener is ignored, so no listener is replayed twice.
  if (!listener || std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end()) return;
  m_listeners.push_back(listener);
  // In the order the items were made, so that a follower lays out a
  // device's items as they stand in the tree.
  std::vector<const Item*> items;
  items.reserve(m_byHandle.size());
  for (const auto& [handle, item] : m_byHandle) items.push_back(item);
  // Handles rise with each creation, so sorting by handle gives creation order whatever order
  // m_byHandle iterates in.
  std::sort(items.begin(), items.end(), [](const Item* a, const Item* b) { return a->handle < b->handle; });
  for (const Item* item : items) TellCreated(*listener, *item);
}

void AddressSpace::RemoveListener(ItemListener* listener) {
  m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

// Nothing checks for duplicates: an observer added twice gets each value twice, and one Unwatch
// removes both copies.
void AddressSpace::Watch(const std::string& itemId, ValueObserver* observer) { m_watchers[itemId].push_back(observer); }

void AddressSpace::Unwatch(const std::string& itemId, ValueObserver* observer) {
  auto it = m_watchers.find(itemId);
  if (it == m_watchers.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), observer), list.end());
  // An empty list is erased, so m_watchers.count tells CreateItem, RemoveItem and UpdateItem
  // whether anyone watches.
  if (list.empty()) m_watchers.erase(it);
}

void AddressSpace::Notify(const std::string& itemId, const DataValue& value) {
  auto it = m_watchers.find(itemId);
  if (it == m_watchers.end()) return;
  for (ValueObserver* observer : it->second) observer->OnValue(value);
}

Branch* AddressSpace::EnsureBranch(const std::string& id) {
  auto it = m_branches.find(id);
  if (it != m_branches.end()) return it->second.get();
  Branch* parent = nullptr;
  size_t dot = id.rfind('.');
  // Parents are made first by recursion. On an empty tree, "A.B.C" creates "A", "A.B" and "A.B.C"
  // with orders 0, 1, 2. The order key lists children in creation order.
  if (dot != std::string::npos) parent = EnsureBranch(id.substr(0, dot));
  auto branch = std::make_unique<Branch>();
  branch->id = id;
  branch->parent = parent;
  branch->order = m_nextOrder++;
  Branch* raw = branch.get();
  (parent ? parent->children : m_top).emplace(raw->order, raw);
  m_branches.emplace(id, std::move(branch));
  return raw;
}

void AddressSpace::Prune(Branch* branch) {
  // Walks upward. Removing the item of "A.B.C", where neither "A.B" nor "A" has another child or
  // an item, erases all three. The walk stops at the first branch that holds an item or other
  // children.
  while (branch && !branch->item && branch->children.empty()) {
    Branch* parent = branch->parent;
    (parent ? parent->children : m_top).erase(branch->order);
    // Erasing with branch->id itself would pass a key that lives inside the node being destroyed.
    std::string id = branch->id;  // the key must outlive the erase
    m_branches.erase(id);
    branch = parent;
  }
}

NodeRef AddressSpace::Resolve(const NodeId& nodeId) {
  if (nodeId.ns == 0 && nodeId.kind == NodeId::Kind::Numeric) {
    return NodeRef::Standard(FindStandardNode(nodeId.numeric));
  }
  if (nodeId.ns != kItemNamespace || nodeId.kind != NodeId::Kind::String) return NodeRef();
  // An exact branch match wins, so an id containing the separator that names a branch is never
  // read as a property.
  auto it = m_branches.find(nodeId.text);
  if (it != m_branches.end()) return NodeRef::Of(it->second.get());
  size_t sep = nodeId.text.rfind(kPropertySeparator);
  if (sep == std::string::npos) return NodeRef();
  // The text before the last separator must be an item. The text after it names that item's
  // property; the first property with that name matches.
  auto owner = m_branches.find(nodeId.text.substr(0, sep));
  if (owner == m_branches.end() || !owner->second->item) return NodeRef();
  std::string_view name = std::string_view(nodeId.text).substr(sep + 1);
  const auto& props = owner->second->item->properties;
  for (size_t i = 0; i < props.size(); ++i) {
    if (props[i].name == name) return NodeRef::Property(owner->second.get(), i);
  }
  return NodeRef();
}

NodeId AddressSpace::IdOf(const NodeRef& node) const {
  switch (node.kind) {
    case NodeRef::Kind::Standard:
      return NodeId(0, node.standard->id);
    case NodeRef::Kind::Folder:
    case NodeRef::Kind::Item:
      return NodeId::String(kItemNamespace, node.branch->id);
    case NodeRef::Kind::Property:
      // Built as the inverse of Resolve's split: branch id, separator, property name.
      return NodeId::String(kItemNamespace,
                            node.branch->id + kPropertySeparator + node.branch->item->properties[node.property].name);
    case NodeRef::Kind::None:
      break;
  }
  return NodeId();
}

NodeClass AddressSpace::ClassOf(const NodeRef& node) const {
  switch (node.kind) {
    case NodeRef::Kind::Standard:
      return node.standard->nodeClass;
    case NodeRef::Kind::Folder:
      return NodeClass::Object;
    case NodeRef::Kind::Item:
    case NodeRef::Kind::Property:
      return NodeClass::Variable;
    case NodeRef::Kind::None:
      break;
  }
  return NodeClass::Unspecified;
}

QualifiedName AddressSpace::BrowseNameOf(const NodeRef& node) const {
  switch (node.kind) {
    case NodeRef::Kind::Standard:
      return {0, node.standard->browseName};
    case NodeRef::Kind::Folder:
    case NodeRef::Kind::Item:
      return {kItemNamespace, std::string(node.branch->Name())};
    case NodeRef::Kind::Property:
      return {kItemNamespace, node.branch->item->properties[node.property].name};
    case NodeRef::Kind::None:
      break;
  }
  return {};
}

LocalizedText AddressSpace::DisplayNameOf(const NodeRef& node) const {
  // The display name carries no locale and uses the browse name's text.
  return LocalizedText{"", BrowseNameOf(node).name};
}

NodeId AddressSpace::TypeDefinitionOf(const NodeRef& node) const {
  switch (node.kind) {
    case NodeRef::Kind::Standard:
      // A zero typeDefinition gives a null NodeId.
      return node.standard->typeDefinition ? NodeId(0, node.standard->typeDefinition) : NodeId();
    case NodeRef::Kind::Folder:
      return NodeId(0, id::FolderType);
    case NodeRef::Kind::Item:
      return NodeId(0, id::BaseDataVariableType);
    case NodeRef::Kind::Property:
      return NodeId(0, id::PropertyType);
    case NodeRef::Kind::None:
      break;
  }
  return NodeId();
}

// Appends to out without clearing it. A standard node gets its type, its children and its parent
// as an inverse reference. The Objects folder also organizes the top-level branches.
void AddressSpace::ReferencesOf(const NodeRef& node, std::vector<Reference>& out) {
  switch (node.kind) {
    case NodeRef::Kind::Standard: {
      const StandardNode* n = node.standard;
      if (const StandardNode* type = FindStandardNode(n->typeDefinition)) {
        out.push_back({id::HasTypeDefinition, true, NodeRef::Standard(type)});
      }
      for (const StandardNode* child : StandardChildren(n->id)) {
        out.push_back({child->parentReference, true, NodeRef::Standard(child)});
      }
      if (n->id == id::ObjectsFolder) {
        for (auto& [order, branch] : m_top) out.push_back({id::Organizes, true, NodeRef::Of(branch)});
      }
      if (const StandardNode* parent = FindStandardNode(n->parent)) {
        out.push_back({n->parentReference, false, NodeRef::Standard(parent)});
      }
      return;
    }
    case NodeRef::Kind::Folder:
    case NodeRef::Kind::Item: {
      Branch* b = node.branch;
      bool isItem = b->item != nullptr;
      out.push_back({id::HasTypeDefinition, true,
                     NodeRef::Standard(FindStandardNode(isItem ? id::BaseDataVariableType : id::FolderType))});
      if (isItem) {
        for (size_t i = 0; i < b->item->properties.size(); ++i) {
          out.push_back({id::HasProperty, true, NodeRef::Property(b, i)});
        }
      }
      for (auto& [order, child] : b->children) out.push_back({id::Organizes, true, NodeRef::Of(child)});
      // A top-level branch points back to the Objects folder, matching the forward references
      // listed for that folder.
      out.push_back({id::Organizes, false,
                     b->parent ? NodeRef::Of(b->parent) : NodeRef::Standard(FindStandardNode(id::ObjectsFolder))});
      return;
    }
    case NodeRef::Kind::Property:
      out.push_back({id::HasTypeDefinition, true, NodeRef::Standard(FindStandardNode(id::PropertyType))});
      out.push_back({id::HasProperty, false, NodeRef::Of(node.branch)});
      return;
    case NodeRef::Kind::None:
      return;
  }
}

// Attributes common to all classes are answered first, and class-specific ones after. Branch kinds
// only yield Object or Variable, so the other class cases see standard nodes, where sn is set.
DataValue AddressSpace::ReadAttribute(const NodeRef& node, uint32_t attributeId) {
  if (!node) return DataValue::Bad(status::BadNodeIdUnknown);
  NodeClass nodeClass = ClassOf(node);
  switch (attributeId) {
    case attr::NodeId:
      return Plain(Variant::Node(IdOf(node)));
    case attr::NodeClass:
      return Plain(Variant::Int32(static_cast<int32_t>(nodeClass)));
    case attr::BrowseName:
      return Plain(Variant::Qualified(BrowseNameOf(node)));
    case attr::DisplayName:
      return Plain(Variant::Text(DisplayNameOf(node)));
    case attr::Description: {
      LocalizedText text;
      // Only items have a description, taken from property 101. All other nodes give empty text.
      if (node.kind == NodeRef::Kind::Item) {
        if (const ItemProperty* p = node.branch->item->FindProperty(kDescriptionProperty)) {
          text.text = ScalarString(p->value.scalar);
        }
      }
      return Plain(Variant::Text(text));
    }
    case attr::WriteMask:
    case attr::UserWriteMask:
      // No attribute of any node is writable.
      return Plain(Variant::UInt32(0));
    default:
      break;
  }

  const StandardNode* sn = node.kind == NodeRef::Kind::Standard ? node.standard : nullptr;
  switch (nodeClass) {
    case NodeClass::Object:
      if (attributeId == attr::EventNotifier) return Plain(Variant::Byte(0));
      break;
    case NodeClass::Variable: {
      uint32_t dataType = 0;
      int32_t valueRank = -1;
      // Reading is always allowed. Writing is added only for writable items; properties and
      // standard variables stay read-only.
      uint8_t access = kAccessRead;
      double minSampling = 0;
      DataValue value;
      if (node.kind == NodeRef::Kind::Item) {
        const Item& item = *node.branch->item;
        dataType = DataTypeOf(item.Type());
        if (item.writable) access |= kAccessWrite;
        // The item value is fetched only for the Value attribute.
        if (attributeId == attr::Value) value = ReadItemValue(item);
      } else if (node.kind == NodeRef::Kind::Property) {
        const ItemProperty& p = node.branch->item->properties[node.property];
        dataType = DataTypeOf(p.vt);
        if (attributeId == attr::Value) {
          value = DataValue::Of(p.value);
          value.sourceTimestamp = value.serverTimestamp = p.changed;
        }
      } else {
        dataType = sn->dataType;
        valueRank = sn->valueRank;
        // Only standard variables report the identity's minimum sampling interval. Items and
        // properties report 0.
        minSampling = m_identity.minSamplingInterval;
        if (attributeId == attr::Value) {
          value = DataValue::Of(StandardValue(sn->id));
          value.sourceTimestamp = value.serverTimestamp = Now();
        }
      }
      switch (attributeId) {
        case attr::Value:
          return value;
        case attr::DataType:
          return Plain(Variant::Node(NodeId(0, dataType)));
        case attr::ValueRank:
          return Plain(Variant::Int32(valueRank));
        case attr::ArrayDimensions: {
          std::vector<Scalar> dims;
          // A one-dimensional rank gives one dimension of length 0. Items and properties keep rank
          // -1 and get an empty array.
          if (valueRank == 1) dims.emplace_back(uint64_t{0});
          return Plain(Variant::Array(BuiltinType::UInt32, std::move(dims)));
        }
        case attr::AccessLevel:
        case attr::UserAccessLevel:
          return Plain(Variant::Byte(access));
        case attr::AccessLevelEx:
          return Plain(Variant::UInt32(access));
        case attr::MinimumSamplingInterval:
          return Plain(Variant::Double(minSampling));
        case attr::Historizing:
          return Plain(Variant::Boolean(false));
        default:
          break;
      }
      break;
    }
    case NodeClass::VariableType:
      switch (attributeId) {
        case attr::DataType:
          return Plain(Variant::Node(NodeId(0, sn->dataType)));
        case attr::ValueRank:
          return Plain(Variant::Int32(sn->valueRank));
        case attr::ArrayDimensions:
          return Plain(Variant::Array(BuiltinType::UInt32, {}));
        case attr::IsAbstract:
          return Plain(Variant::Boolean((sn->flags & kAbstract) != 0));
        default:
          break;
      }
      break;
    case NodeClass::ObjectType:
    case NodeClass::DataType:
      if (attributeId == attr::IsAbstract) return Plain(Variant::Boolean((sn->flags & kAbstract) != 0));
      break;
    case NodeClass::ReferenceType:
      switch (attributeId) {
        case attr::IsAbstract:
          return Plain(Variant::Boolean((sn->flags & kAbstract) != 0));
        case attr::Symmetric:
          return Plain(Variant::Boolean((sn->flags & kSymmetric) != 0));
        case attr::InverseName:
          if (sn->inverseName) return Plain(Variant::Text(LocalizedText{"", sn->inverseName}));
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Any attribute that does not fit the node's class ends here.
  return DataValue::Bad(status::BadAttributeIdInvalid);
}

DataValue AddressSpace::Read(const ReadValueId& request) {
  NodeRef node = Resolve(request.nodeId);
  if (!node) return DataValue::Bad(status::BadNodeIdUnknown);
  // An encoding is allowed only for Value, and only "Default Binary" in namespace 0.
  if (!request.dataEncoding.name.empty()) {
    if (request.attributeId != attr::Value) return DataValue::Bad(status::BadDataEncodingInvalid);
    if (request.dataEncoding.ns != 0 || request.dataEncoding.name != "Default Binary") {
      return DataValue::Bad(status::BadDataEncodingUnsupported);
    }
  }
  DataValue dv = ReadAttribute(node, request.attributeId);
  // A range is applied only to a good or uncertain result. Its failure replaces the whole result
  // with the range status.
  if (!request.indexRange.empty() && !status::IsBad(dv.status)) {
    StatusCode code = ApplyIndexRange(dv.value, request.indexRange);
    if (code != status::Good) return DataValue::Bad(code);
  }
  return dv;
}

// Built at each read, so the current time and state are fresh. An id without a value here gives an
// empty Variant.
Variant AddressSpace::StandardValue(uint32_t nodeId) const {
  const ServerIdentity& s = m_identity;
  BuildInfo build{s.productUri, s.manufacturer, s.productName, s.softwareVersion, s.buildNumber, s.startTime};
  switch (nodeId) {
    case id::ServerArray:
      return Variant::StringArray({s.applicationUri});
    case id::NamespaceArray:
      return Variant::StringArray({kUaNamespace, s.applicationUri});
    case id::ServerStatus: {
      ServerStatusDataType status;
      status.startTime = s.startTime;
      status.currentTime = Now();
      status.state = s.state;
      status.buildInfo = build;
      return Variant::Extension(MakeExtension(status));
    }
    case id::ServerStatusStartTime:
      return Variant::Time(s.startTime);
    case id::ServerStatusCurrentTime:
      return Variant::Time(Now());
    case id::ServerStatusState:
      return Variant::Int32(static_cast<int32_t>(s.state));
    case id::ServerStatusBuildInfo:
      return Variant::Extension(MakeExtension(build));
    case id::BuildInfoProductUri:
      return Variant::String(build.productUri);
    case id::BuildInfoManufacturerName:
      return Variant::String(build.manufacturerName);
    case id::BuildInfoProductName:
      return Variant::String(build.productName);
    case id::BuildInfoSoftwareVersion:
      return Variant::String(build.softwareVersion);
    case id::BuildInfoBuildNumber:
      return Variant::String(build.buildNumber);
    case id::BuildInfoBuildDate:
      return Variant::Time(build.buildDate);
    case id::SecondsTillShutdown:
      return Variant::UInt32(0);
    case id::ShutdownReason:
      return Variant::Text(LocalizedText{});
    case id::ServiceLevel:
      return Variant::Byte(255);
    case id::Auditing:
      return Variant::Boolean(false);
    case id::ServerProfileArray:
      return Variant::StringArray({kServerProfile});
    case id::LocaleIdArray:
      return Variant::StringArray({});
    case id::MinSupportedSampleRate:
      // The same interval that standard variables report as their minimum sampling interval.
      return Variant::Double(s.minSamplingInterval);
    case id::MaxBrowseContinuationPoints:
      return Variant::UInt16(limits::kMaxContinuationPoints);
    case id::MaxQueryContinuationPoints:
    case id::MaxHistoryContinuationPoints:
      return Variant::UInt16(0);
    case id::MaxArrayLength:
    case id::MaxStringLength:
      return Variant::UInt32(0);
    case id::MaxNodesPerRead:
      return Variant::UInt32(limits::kMaxNodesPerRead);
    case id::MaxNodesPerWrite:
      return Variant::UInt32(limits::kMaxNodesPerWrite);
    case id::MaxNodesPerBrowse:
      return Variant::UInt32(limits::kMaxNodesPerBrowse);
    case id::MaxNodesPerTranslateBrowsePathsToNodeIds:
      return Variant::UInt32(limits::kMaxNodesPerTranslate);
    case id::MaxMonitoredItemsPerCall:
      return Variant::UInt32(limits::kMaxMonitoredItemsPerCall);
    case id::MaxNodesPerRegisterNodes:
      return Variant::UInt32(limits::kMaxNodesPerRegisterNodes);
    case id::MaxNodesPerMethodCall:
    case id::MaxNodesPerNodeManagement:
      return Variant::UInt32(0);
    case id::DiagnosticsEnabledFlag:
      return Variant::Boolean(false);
    case id::RedundancySupportVariable:
      return Variant::Int32(0);
    case id::ServerStateEnumStrings:
      return LocalizedTextArray(
          {"Running", "Failed", "NoConfiguration", "Suspended", "Shutdown", "Test", "CommunicationFault", "Unknown"});
    case id::RedundancySupportEnumStrings:
      return LocalizedTextArray({"None", "Cold", "Warm", "Hot", "Transparent", "HotAndMirrored"});
    default:
      return Variant();
  }
}

}  // namespace opcua
