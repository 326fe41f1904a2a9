#pragma once

// The nodes of namespace 0 this server offers: the folders, the server
// object with its status and capabilities, and the reference, object,
// variable and data types that these nodes and the items point to.

#include <cstdint>
#include <span>
#include <vector>

#include "opcua/Structures.h"

namespace opcua {

struct StandardNode {
  uint32_t id;
  NodeClass nodeClass;
  const char* browseName;
  uint32_t parent;           // 0 for the root folder
  uint32_t parentReference;  // reference type from the parent to this node
  uint32_t typeDefinition;   // objects and variables
  uint32_t dataType;         // variables and variable types
  int32_t valueRank;
  uint8_t flags;            // kAbstract, kSymmetric
  const char* inverseName;  // reference types
};

constexpr uint8_t kAbstract = 0x01;
constexpr uint8_t kSymmetric = 0x02;

std::span<const StandardNode> StandardNodes();
const StandardNode* FindStandardNode(uint32_t id);
// Nodes whose parent is the given node, in table order.
const std::vector<const StandardNode*>& StandardChildren(uint32_t id);
// True when type is base or one of its subtypes (reference and data types).
bool IsSubtypeOf(uint32_t type, uint32_t base);

}  // namespace opcua
