#include "opcua/StandardNodes.h"

#include <unordered_map>

namespace opcua {

namespace {

using NC = NodeClass;
constexpr uint32_t kOrg = id::Organizes;
constexpr uint32_t kSub = id::HasSubtype;
constexpr uint32_t kComp = id::HasComponent;
constexpr uint32_t kProp = id::HasProperty;
constexpr uint32_t kFolder = id::FolderType;
constexpr uint32_t kPropType = id::PropertyType;
constexpr uint32_t kDataVar = id::BaseDataVariableType;

// id, class, browse name, parent, reference from parent, type definition,
// data type, value rank, flags, inverse name.
constexpr StandardNode kNodes[] = {
    {84, NC::Object, "Root", 0, 0, kFolder, 0, 0, 0, nullptr},
    {85, NC::Object, "Objects", 84, kOrg, kFolder, 0, 0, 0, nullptr},
    {86, NC::Object, "Types", 84, kOrg, kFolder, 0, 0, 0, nullptr},
    {87, NC::Object, "Views", 84, kOrg, kFolder, 0, 0, 0, nullptr},
    {88, NC::Object, "ObjectTypes", 86, kOrg, kFolder, 0, 0, 0, nullptr},
    {89, NC::Object, "VariableTypes", 86, kOrg, kFolder, 0, 0, 0, nullptr},
    {90, NC::Object, "DataTypes", 86, kOrg, kFolder, 0, 0, 0, nullptr},
    {91, NC::Object, "ReferenceTypes", 86, kOrg, kFolder, 0, 0, 0, nullptr},
    {31, NC::ReferenceType, "References", 91, kOrg, 0, 0, 0, kAbstract | kSymmetric, nullptr},
    {33, NC::ReferenceType, "HierarchicalReferences", 31, kSub, 0, 0, 0, kAbstract, "InverseHierarchicalReferences"},
    {34, NC::ReferenceType, "HasChild", 33, kSub, 0, 0, 0, kAbstract, "ChildOf"},
    {35, NC::ReferenceType, "Organizes", 33, kSub, 0, 0, 0, 0, "OrganizedBy"},
    {36, NC::ReferenceType, "HasEventSource", 33, kSub, 0, 0, 0, 0, "EventSourceOf"},
    {48, NC::ReferenceType, "HasNotifier", 36, kSub, 0, 0, 0, 0, "NotifierOf"},
    {44, NC::ReferenceType, "Aggregates", 34, kSub, 0, 0, 0, kAbstract, "AggregatedBy"},
    {45, NC::ReferenceType, "HasSubtype", 34, kSub, 0, 0, 0, 0, "SubtypeOf"},
    {47, NC::ReferenceType, "HasComponent", 44, kSub, 0, 0, 0, 0, "ComponentOf"},
    {46, NC::ReferenceType, "HasProperty", 44, kSub, 0, 0, 0, 0, "PropertyOf"},
    {49, NC::ReferenceType, "HasOrderedComponent", 47, kSub, 0, 0, 0, 0, "OrderedComponentOf"},
    {32, NC::ReferenceType, "NonHierarchicalReferences", 31, kSub, 0, 0, 0, kAbstract | kSymmetric, nullptr},
    {37, NC::ReferenceType, "HasModellingRule", 32, kSub, 0, 0, 0, 0, "ModellingRuleOf"},
    {38, NC::ReferenceType, "HasEncoding", 32, kSub, 0, 0, 0, 0, "EncodingOf"},
    {39, NC::ReferenceType, "HasDescription", 32, kSub, 0, 0, 0, 0, "DescriptionOf"},
    {40, NC::ReferenceType, "HasTypeDefinition", 32, kSub, 0, 0, 0, 0, "TypeDefinitionOf"},
    {41, NC::ReferenceType, "GeneratesEvent", 32, kSub, 0, 0, 0, 0, "GeneratedBy"},
    {58, NC::ObjectType, "BaseObjectType", 88, kOrg, 0, 0, 0, 0, nullptr},
    {61, NC::ObjectType, "FolderType", 58, kSub, 0, 0, 0, 0, nullptr},
    {77, NC::ObjectType, "ModellingRuleType", 58, kSub, 0, 0, 0, 0, nullptr},
    {2004, NC::ObjectType, "ServerType", 58, kSub, 0, 0, 0, 0, nullptr},
    {2013, NC::ObjectType, "ServerCapabilitiesType", 58, kSub, 0, 0, 0, 0, nullptr},
    {2020, NC::ObjectType, "ServerDiagnosticsType", 58, kSub, 0, 0, 0, 0, nullptr},
    {2033, NC::ObjectType, "VendorServerInfoType", 58, kSub, 0, 0, 0, 0, nullptr},
    {2034, NC::ObjectType, "ServerRedundancyType", 58, kSub, 0, 0, 0, 0, nullptr},
    {11564, NC::ObjectType, "OperationLimitsType", 61, kSub, 0, 0, 0, 0, nullptr},
    {11645, NC::ObjectType, "NamespacesType", 58, kSub, 0, 0, 0, 0, nullptr},
    {62, NC::VariableType, "BaseVariableType", 89, kOrg, 0, 24, -2, kAbstract, nullptr},
    {63, NC::VariableType, "BaseDataVariableType", 62, kSub, 0, 24, -2, 0, nullptr},
    {68, NC::VariableType, "PropertyType", 62, kSub, 0, 24, -2, 0, nullptr},
    {2138, NC::VariableType, "ServerStatusType", 63, kSub, 0, 862, -1, 0, nullptr},
    {3051, NC::VariableType, "BuildInfoType", 63, kSub, 0, 338, -1, 0, nullptr},
    {24, NC::DataType, "BaseDataType", 90, kOrg, 0, 0, 0, kAbstract, nullptr},
    {1, NC::DataType, "Boolean", 24, kSub, 0, 0, 0, 0, nullptr},
    {26, NC::DataType, "Number", 24, kSub, 0, 0, 0, kAbstract, nullptr},
    {27, NC::DataType, "Integer", 26, kSub, 0, 0, 0, kAbstract, nullptr},
    {28, NC::DataType, "UInteger", 26, kSub, 0, 0, 0, kAbstract, nullptr},
    {2, NC::DataType, "SByte", 27, kSub, 0, 0, 0, 0, nullptr},
    {4, NC::DataType, "Int16", 27, kSub, 0, 0, 0, 0, nullptr},
    {6, NC::DataType, "Int32", 27, kSub, 0, 0, 0, 0, nullptr},
    {8, NC::DataType, "Int64", 27, kSub, 0, 0, 0, 0, nullptr},
    {3, NC::DataType, "Byte", 28, kSub, 0, 0, 0, 0, nullptr},
    {5, NC::DataType, "UInt16", 28, kSub, 0, 0, 0, 0, nullptr},
    {7, NC::DataType, "UInt32", 28, kSub, 0, 0, 0, 0, nullptr},
    {9, NC::DataType, "UInt64", 28, kSub, 0, 0, 0, 0, nullptr},
    {10, NC::DataType, "Float", 26, kSub, 0, 0, 0, 0, nullptr},
    {11, NC::DataType, "Double", 26, kSub, 0, 0, 0, 0, nullptr},
    {290, NC::DataType, "Duration", 11, kSub, 0, 0, 0, 0, nullptr},
    {12, NC::DataType, "String", 24, kSub, 0, 0, 0, 0, nullptr},
    {295, NC::DataType, "LocaleId", 12, kSub, 0, 0, 0, 0, nullptr},
    {13, NC::DataType, "DateTime", 24, kSub, 0, 0, 0, 0, nullptr},
    {294, NC::DataType, "UtcTime", 13, kSub, 0, 0, 0, 0, nullptr},
    {14, NC::DataType, "Guid", 24, kSub, 0, 0, 0, 0, nullptr},
    {15, NC::DataType, "ByteString", 24, kSub, 0, 0, 0, 0, nullptr},
    {16, NC::DataType, "XmlElement", 24, kSub, 0, 0, 0, 0, nullptr},
    {17, NC::DataType, "NodeId", 24, kSub, 0, 0, 0, 0, nullptr},
    {18, NC::DataType, "ExpandedNodeId", 24, kSub, 0, 0, 0, 0, nullptr},
    {19, NC::DataType, "StatusCode", 24, kSub, 0, 0, 0, 0, nullptr},
    {20, NC::DataType, "QualifiedName", 24, kSub, 0, 0, 0, 0, nullptr},
    {21, NC::DataType, "LocalizedText", 24, kSub, 0, 0, 0, 0, nullptr},
    {22, NC::DataType, "Structure", 24, kSub, 0, 0, 0, kAbstract, nullptr},
    {862, NC::DataType, "ServerStatusDataType", 22, kSub, 0, 0, 0, 0, nullptr},
    {338, NC::DataType, "BuildInfo", 22, kSub, 0, 0, 0, 0, nullptr},
    {23, NC::DataType, "DataValue", 24, kSub, 0, 0, 0, 0, nullptr},
    {25, NC::DataType, "DiagnosticInfo", 24, kSub, 0, 0, 0, 0, nullptr},
    {29, NC::DataType, "Enumeration", 24, kSub, 0, 0, 0, kAbstract, nullptr},
    {852, NC::DataType, "ServerState", 29, kSub, 0, 0, 0, 0, nullptr},
    {7612, NC::Variable, "EnumStrings", 852, kProp, kPropType, 21, 1, 0, nullptr},
    {851, NC::DataType, "RedundancySupport", 29, kSub, 0, 0, 0, 0, nullptr},
    {7611, NC::Variable, "EnumStrings", 851, kProp, kPropType, 21, 1, 0, nullptr},
    {2253, NC::Object, "Server", 85, kOrg, 2004, 0, 0, 0, nullptr},
    {2254, NC::Variable, "ServerArray", 2253, kProp, kPropType, 12, 1, 0, nullptr},
    {2255, NC::Variable, "NamespaceArray", 2253, kProp, kPropType, 12, 1, 0, nullptr},
    {2256, NC::Variable, "ServerStatus", 2253, kComp, 2138, 862, -1, 0, nullptr},
    {2257, NC::Variable, "StartTime", 2256, kComp, kDataVar, 294, -1, 0, nullptr},
    {2258, NC::Variable, "CurrentTime", 2256, kComp, kDataVar, 294, -1, 0, nullptr},
    {2259, NC::Variable, "State", 2256, kComp, kDataVar, 852, -1, 0, nullptr},
    {2260, NC::Variable, "BuildInfo", 2256, kComp, 3051, 338, -1, 0, nullptr},
    {2262, NC::Variable, "ProductUri", 2260, kComp, kDataVar, 12, -1, 0, nullptr},
    {2263, NC::Variable, "ManufacturerName", 2260, kComp, kDataVar, 12, -1, 0, nullptr},
    {2261, NC::Variable, "ProductName", 2260, kComp, kDataVar, 12, -1, 0, nullptr},
    {2264, NC::Variable, "SoftwareVersion", 2260, kComp, kDataVar, 12, -1, 0, nullptr},
    {2265, NC::Variable, "BuildNumber", 2260, kComp, kDataVar, 12, -1, 0, nullptr},
    {2266, NC::Variable, "BuildDate", 2260, kComp, kDataVar, 294, -1, 0, nullptr},
    {2992, NC::Variable, "SecondsTillShutdown", 2256, kComp, kDataVar, 7, -1, 0, nullptr},
    {2993, NC::Variable, "ShutdownReason", 2256, kComp, kDataVar, 21, -1, 0, nullptr},
    {2267, NC::Variable, "ServiceLevel", 2253, kProp, kPropType, 3, -1, 0, nullptr},
    {2994, NC::Variable, "Auditing", 2253, kProp, kPropType, 1, -1, 0, nullptr},
    {2268, NC::Object, "ServerCapabilities", 2253, kComp, 2013, 0, 0, 0, nullptr},
    {2269, NC::Variable, "ServerProfileArray", 2268, kProp, kPropType, 12, 1, 0, nullptr},
    {2271, NC::Variable, "LocaleIdArray", 2268, kProp, kPropType, 295, 1, 0, nullptr},
    {2272, NC::Variable, "MinSupportedSampleRate", 2268, kProp, kPropType, 290, -1, 0, nullptr},
    {2735, NC::Variable, "MaxBrowseContinuationPoints", 2268, kProp, kPropType, 5, -1, 0, nullptr},
    {2736, NC::Variable, "MaxQueryContinuationPoints", 2268, kProp, kPropType, 5, -1, 0, nullptr},
    {2737, NC::Variable, "MaxHistoryContinuationPoints", 2268, kProp, kPropType, 5, -1, 0, nullptr},
    {11702, NC::Variable, "MaxArrayLength", 2268, kProp, kPropType, 7, -1, 0, nullptr},
    {11703, NC::Variable, "MaxStringLength", 2268, kProp, kPropType, 7, -1, 0, nullptr},
    {11704, NC::Object, "OperationLimits", 2268, kComp, 11564, 0, 0, 0, nullptr},
    {11705, NC::Variable, "MaxNodesPerRead", 11704, kProp, kPropType, 7, -1, 0, nullptr},
    {11707, NC::Variable, "MaxNodesPerWrite", 11704, kProp, kPropType, 7, -1, 0, nullptr},
    {11709, NC::Variable, "MaxNodesPerMethodCall", 11704, kProp, kPropType, 7, -1, 0, nullptr},
    {11710, NC::Variable, "MaxNodesPerBrowse", 11704, kProp, kPropType, 7, -1, 0, nullptr},
    {11711, NC::Variable, "MaxNodesPerRegisterNodes", 11704, kProp, kPropType, 7, -1, 0, nullptr},
    {11712, NC::Variable, "MaxNodesPerTranslateBrowsePathsToNodeIds", 11704, kProp, kPropType, 7, -1, 0, nullptr},
    {11713, NC::Variable, "MaxNodesPerNodeManagement", 11704, kProp, kPropType, 7, -1, 0, nullptr},
    {11714, NC::Variable, "MaxMonitoredItemsPerCall", 11704, kProp, kPropType, 7, -1, 0, nullptr},
    {2996, NC::Object, "ModellingRules", 2268, kComp, kFolder, 0, 0, 0, nullptr},
    {2997, NC::Object, "AggregateFunctions", 2268, kComp, kFolder, 0, 0, 0, nullptr},
    {2274, NC::Object, "ServerDiagnostics", 2253, kComp, 2020, 0, 0, 0, nullptr},
    {2294, NC::Variable, "EnabledFlag", 2274, kProp, kPropType, 1, -1, 0, nullptr},
    {2295, NC::Object, "VendorServerInfo", 2253, kComp, 2033, 0, 0, 0, nullptr},
    {2296, NC::Object, "ServerRedundancy", 2253, kComp, 2034, 0, 0, 0, nullptr},
    {3709, NC::Variable, "RedundancySupport", 2296, kProp, kPropType, 851, -1, 0, nullptr},
    {11715, NC::Object, "Namespaces", 2253, kComp, 11645, 0, 0, 0, nullptr},
};

struct Index {
  std::unordered_map<uint32_t, const StandardNode*> byId;
  std::unordered_map<uint32_t, std::vector<const StandardNode*>> children;
  Index() {
    for (const StandardNode& n : kNodes) {
      byId[n.id] = &n;
      if (n.parent) children[n.parent].push_back(&n);
    }
  }
};

const Index& TheIndex() {
  static const Index index;
  return index;
}

}  // namespace

std::span<const StandardNode> StandardNodes() { return kNodes; }

const StandardNode* FindStandardNode(uint32_t nodeId) {
  const auto& byId = TheIndex().byId;
  auto it = byId.find(nodeId);
  return it == byId.end() ? nullptr : it->second;
}

const std::vector<const StandardNode*>& StandardChildren(uint32_t nodeId) {
  static const std::vector<const StandardNode*> none;
  const auto& children = TheIndex().children;
  auto it = children.find(nodeId);
  return it == children.end() ? none : it->second;
}

bool IsSubtypeOf(uint32_t type, uint32_t base) {
  for (const StandardNode* n = FindStandardNode(type); n; n = FindStandardNode(n->parent)) {
    if (n->id == base) return true;
    if (n->parentReference != id::HasSubtype) return false;
  }
  return false;
}

}  // namespace opcua
