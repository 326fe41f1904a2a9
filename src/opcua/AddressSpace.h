#pragma once

// The nodes clients see: the standard nodes of namespace 0 and, in
// namespace 1, the program's items. An item id such as "dev1.AI.ch0" is the
// variable ns=1;s=dev1.AI.ch0 under the folders ns=1;s=dev1 and
// ns=1;s=dev1.AI below Objects; its properties are variables
// ns=1;s=<item id>:<property name>. Not thread-safe: the server's lock
// guards every call.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "devtypes.h"
#include "opcua/StandardNodes.h"
#include "opcua/Structures.h"
#include "opcua/Toolkit.h"

namespace opcua {

using ItemHandle = uint32_t;

// Follows the value of an item id (a monitored item). Observers stay
// attached to the id while the item is removed and created again.
class ValueObserver {
 public:
  virtual void OnValue(const DataValue& value) = 0;

 protected:
  ~ValueObserver() = default;
};

// Whether a client subscribed with the default filter (trigger StatusValue,
// no deadband) is told of now after last: a change of status, or of value.
bool IsStatusValueChange(const DataValue& last, const DataValue& now);

class ItemListener;

struct ItemProperty {
  uint32_t id = 0;
  std::string name;
  Variant value;
  VARTYPE vt = VT_EMPTY;
  DateTime changed = 0;
};

struct Branch;

struct Item {
  ItemHandle handle = 0;
  Branch* branch = nullptr;
  VARIANT value;
  uint16_t quality = 0;
  DateTime sourceTime = 0;
  DateTime serverTime = 0;
  bool writable = false;
  // The data type fixed for the item (SetItemDataType); VT_EMPTY: the type
  // of its value.
  VARTYPE fixedType = VT_EMPTY;
  // When the item's source last confirmed the value (DateTime; may be null).
  std::shared_ptr<const std::atomic<int64_t>> confirmed;
  // The device it belongs to, for the item listener.
  ItemOwner owner;
  std::vector<ItemProperty> properties;

  Item() { VariantInit(&value); }
  ~Item() { VariantClear(&value); }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  const ItemProperty* FindProperty(uint32_t propertyId) const;
  // The item's data type as a VARTYPE: the fixed one, else its value's.
  VARTYPE Type() const { return fixedType != VT_EMPTY ? fixedType : value.vt; }
};

// One dotted prefix of the item ids: a folder, or an item that other items
// are named under (then the item node also organizes them).
struct Branch {
  std::string id;
  Branch* parent = nullptr;  // nullptr: directly below the Objects folder
  uint64_t order = 0;        // this branch's key among its parent's children
  std::map<uint64_t, Branch*> children;
  std::unique_ptr<Item> item;
  std::string_view Name() const;
};

struct NodeRef {
  enum class Kind : uint8_t { None, Standard, Folder, Item, Property };
  Kind kind = Kind::None;
  const StandardNode* standard = nullptr;
  Branch* branch = nullptr;
  size_t property = 0;

  static NodeRef Standard(const StandardNode* node);
  static NodeRef Of(Branch* branch);
  static NodeRef Property(Branch* branch, size_t index);
  explicit operator bool() const { return kind != Kind::None; }
  bool operator==(const NodeRef&) const = default;
};

struct Reference {
  uint32_t type = 0;
  bool forward = true;
  NodeRef target;
};

// What the server object of namespace 0 reports about this server.
struct ServerIdentity {
  std::string applicationUri;
  std::string productUri;
  std::string productName;
  std::string manufacturer;
  std::string softwareVersion;
  std::string buildNumber;
  DateTime startTime = 0;
  ServerState state = ServerState::Running;
  double minSamplingInterval = 100;
};

class AddressSpace {
 public:
  static constexpr uint16_t kItemNamespace = 1;
  static constexpr char kPropertySeparator = ':';

  AddressSpace();
  ~AddressSpace();
  AddressSpace(const AddressSpace&) = delete;
  AddressSpace& operator=(const AddressSpace&) = delete;

  ServerIdentity& Identity() { return m_identity; }
  const ServerIdentity& Identity() const { return m_identity; }

  // Items. CreateItem refuses (0) an empty or already used id. confirmed:
  // when the item's source last confirmed its value (see CreateTag);
  // sourceTime: the item's source time (null: now).
  ItemHandle CreateItem(const std::string& itemId, const VARIANT& value, uint16_t quality, bool writable,
                        std::shared_ptr<const std::atomic<int64_t>> confirmed = nullptr,
                        const DateTime* sourceTime = nullptr, ItemOwner owner = {});
  // Fixes the item's data type (Item::fixedType).
  bool SetItemDataType(ItemHandle handle, VARTYPE type);
  bool RemoveItem(ItemHandle handle);
  bool SetProperty(ItemHandle handle, uint32_t propertyId, const char* name, const VARIANT& value);
  // Stores a new value; observers hear of it when value, quality or (given)
  // source time changed. No source time: the time of the change.
  bool UpdateItem(ItemHandle handle, const VARIANT& value, uint16_t quality, const DateTime* sourceTime);
  Item* FindItem(ItemHandle handle);
  Item* FindItem(const std::string& itemId);
  size_t ItemCount() const { return m_byHandle.size(); }
  static DataValue ItemValue(const Item& item);
  // What a Read from the cache answers: ItemValue, with a Good value's
  // ServerTimestamp moved on to its source's last confirmation.
  static DataValue ReadItemValue(const Item& item);

  // Follows every item (see ItemListener), beside the listeners there are;
  // the items there are now are told to it alone as made.
  void AddListener(ItemListener* listener);
  void RemoveListener(ItemListener* listener);

  void Watch(const std::string& itemId, ValueObserver* observer);
  void Unwatch(const std::string& itemId, ValueObserver* observer);

  // Nodes.
  NodeRef Resolve(const NodeId& nodeId);
  NodeId IdOf(const NodeRef& node) const;
  NodeClass ClassOf(const NodeRef& node) const;
  QualifiedName BrowseNameOf(const NodeRef& node) const;
  LocalizedText DisplayNameOf(const NodeRef& node) const;
  NodeId TypeDefinitionOf(const NodeRef& node) const;  // null when it has none
  void ReferencesOf(const NodeRef& node, std::vector<Reference>& out);
  // One attribute of a node; BadAttributeIdInvalid where its class has none.
  // Only Value carries time stamps.
  DataValue ReadAttribute(const NodeRef& node, uint32_t attributeId);
  // Resolves and reads as a Read request asks: index range and data
  // encoding applied.
  DataValue Read(const ReadValueId& request);

 private:
  Branch* EnsureBranch(const std::string& id);
  void Prune(Branch* branch);
  void Notify(const std::string& itemId, const DataValue& value);
  Variant StandardValue(uint32_t nodeId) const;
  // Tells a listener of an item as made.
  static void TellCreated(ItemListener& listener, const Item& item);

  ServerIdentity m_identity;
  std::unordered_map<std::string, std::unique_ptr<Branch>> m_branches;
  std::map<uint64_t, Branch*> m_top;
  std::unordered_map<ItemHandle, Item*> m_byHandle;
  std::unordered_map<std::string, std::vector<ValueObserver*>> m_watchers;
  std::vector<ItemListener*> m_listeners;
  ItemHandle m_nextHandle = 1;
  uint64_t m_nextOrder = 1;
};

}  // namespace opcua
