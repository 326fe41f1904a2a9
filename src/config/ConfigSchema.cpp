#include "config/ConfigSchema.h"

#include <strings.h>

#include "tree/ConfigRows.h"
#include "base/Globals.h"
#include "base/SharedDefs.h"

const char* const kDeviceTableName = "OPCDEVICE";
const char* const kGroupTableName = "OPCGROUP";
const char* const kTagTableName = "OPCTAG";
const char* const kSystemInfoTableName = "SYSTEMINFO";

namespace {

#define FIELD(S, F) offsetof(S, F), sizeof(S::F)
using K = ColumnKind;

// Columns in the order of the CREATE statements.
const ColumnDef kDeviceColumns[] = {
    {"DEV_NO", K::Key, 0, FIELD(DeviceStruct, DEV_NO), 0, 0},
    {"DevName", K::Text, 100, FIELD(DeviceStruct, DevName), 0, 0},
    {"FullName", K::Text, 200, FIELD(DeviceStruct, FullName), 0, 0},
    {"MAC", K::Text, 50, FIELD(DeviceStruct, MAC), 0, 0},
    {"ConnStr", K::Text, 100, FIELD(DeviceStruct, ConnStr), 0, 0},
    {"ModelName", K::Text, 100, FIELD(DeviceStruct, ModelName), 0, 0},
    {"IOType", K::Int, 0, FIELD(DeviceStruct, IOType), 0, 0},
    {"Refresh", K::Int, 0, FIELD(DeviceStruct, Refresh), 0, 0},
    {"Timeout", K::Int, 0, FIELD(DeviceStruct, Timeout), 0, 0},
    {"Port", K::Int, 0, FIELD(DeviceStruct, Port), 0, 0},
    {"Sampling", K::Int, 0, FIELD(DeviceStruct, Sampling), 0, 0},
    {"Active", K::Int, 0, FIELD(DeviceStruct, Active), 0, 0},
    {"Simulate", K::Int, 0, FIELD(DeviceStruct, Simulate), 0, 0},
    {"Heartbeat", K::Int, 0, FIELD(DeviceStruct, Heartbeat), 0, 0},
    {"HWID", K::Int, 0, FIELD(DeviceStruct, HWID), 0, 0},
    {"EnChNumber", K::Unsigned, 0, FIELD(DeviceStruct, EnChNumber), 0, 0},
    {"ChLocked", K::Unsigned, 0, FIELD(DeviceStruct, ChLocked), 0, 0},
    {"IsUseOPCGW", K::Int, 0, FIELD(DeviceStruct, IsUseOPCGW), kStoredVersion_1_3, 0},
    {"IsMIRRA", K::Int, 0, FIELD(DeviceStruct, IsMIRRA), kStoredVersion_1_3, 0},
    {"ProtocolVer", K::Unsigned, 0, FIELD(DeviceStruct, ProtocolVer), kStoredVersion_1_3, 0x10000},
    {"SlotCnt", K::Int, 0, FIELD(DeviceStruct, SlotCnt), kStoredVersion_1_10, 0},
    {"SlotChannelCnt", K::Int, 0, FIELD(DeviceStruct, SlotChannelCnt), kStoredVersion_1_10, 0},
    {"WriterId", K::Int, 0, FIELD(DeviceStruct, WriterId), kStoredVersion_1_16, 0},
};

// ModelName of an older file is the group's name (the reader copies it).
const ColumnDef kGroupColumns[] = {
    {"GRP_NO", K::Key, 0, FIELD(GroupStruct, GRP_NO), 0, 0},
    {"GrpName", K::Text, 100, FIELD(GroupStruct, GrpName), 0, 0},
    {"ModelName", K::Text, 100, FIELD(GroupStruct, ModelName), kStoredVersion_1_3, 0},
    {"FullName", K::Text, 200, FIELD(GroupStruct, FullName), 0, 0},
    {"DEV_NO", K::Int, 0, FIELD(GroupStruct, DEV_NO), 0, 0},
    {"SlotIndex", K::Int, 0, FIELD(GroupStruct, SlotIndex), kStoredVersion_1_3, 0},
    {"GRP_NO2", K::Int, 0, FIELD(GroupStruct, GRP_NO2), 0, 0},
    {"SlotType", K::Int, 0, FIELD(GroupStruct, SlotType), kStoredVersion_1_3, 0},
    {"SlotID", K::Int, 0, FIELD(GroupStruct, SlotID), kStoredVersion_1_3, 0},
    {"EnChNumber", K::Int, 0, FIELD(GroupStruct, EnChNumber), kStoredVersion_1_3, 0},
    {"ChLocked", K::Int, 0, FIELD(GroupStruct, ChLocked), kStoredVersion_1_3, 0},
};

const ColumnDef kTagColumns[] = {
    {"TAG_NO", K::Key, 0, FIELD(TagStruct, TAG_NO), 0, 0},
    {"FullName", K::Text, 200, FIELD(TagStruct, FullName), 0, 0},
    {"TagName", K::Text, kStoredTagNameLength, FIELD(TagStruct, TagName), 0, 0},
    {"Description", K::Text, 100, FIELD(TagStruct, Description), 0, 0},
    {"Unit", K::Text, 100, FIELD(TagStruct, Unit), 0, 0},
    {"DataType", K::Int, 0, FIELD(TagStruct, DataType), 0, 0},
    {"AccessRight", K::Int, 0, FIELD(TagStruct, AccessRight), 0, 0},
    {"ChIndex", K::Int, 0, FIELD(TagStruct, ChIndex), 0, 0},
    {"TagID", K::Int, 0, FIELD(TagStruct, TagID), 0, 0},
    {"ActiveTag", K::Int, 0, FIELD(TagStruct, ActiveTag), 0, 0},
    {"IODirect", K::Int, 0, FIELD(TagStruct, IODirect), 0, 0},
    {"DEV_NO", K::Int, 0, FIELD(TagStruct, DEV_NO), 0, 0},
    {"GRP_NO", K::Int, 0, FIELD(TagStruct, GRP_NO), 0, 0},
    {"Quality", K::Int, 0, FIELD(TagStruct, Quality), 0, 0},
    {"ChMode", K::Int, 0, FIELD(TagStruct, ChMode), 0, 0},
    {"ChIOIndex", K::Int, 0, FIELD(TagStruct, ChIOIndex), 0, 0},
    {"SlotNo", K::Int, 0, FIELD(TagStruct, SlotNo), 0, 0},
    {"IsScaled", K::Int, 0, FIELD(TagStruct, IsScaled), kStoredVersion_1_4, 0},
};

// Not bound to a struct: read and written by name.
const ColumnDef kSystemInfoColumns[] = {
    {"MajorVer", K::Int, 0, 0, 0, 0, 0},
    {"MinorVer", K::Int, 0, 0, 0, 0, 0},
    {"CheckVer", K::Int, 0, 0, 0, 0, 0},
};

#undef FIELD

template <size_t N>
constexpr TableDef MakeTable(const char* name, const ColumnDef (&columns)[N]) {
  return TableDef{name, columns, static_cast<int>(N)};
}

const TableDef kDeviceTable = MakeTable(kDeviceTableName, kDeviceColumns);
const TableDef kGroupTable = MakeTable(kGroupTableName, kGroupColumns);
const TableDef kTagTable = MakeTable(kTagTableName, kTagColumns);
const TableDef kSystemInfoTable = MakeTable(kSystemInfoTableName, kSystemInfoColumns);

}  // namespace

const TableDef& DeviceTableDef() { return kDeviceTable; }
const TableDef& GroupTableDef() { return kGroupTable; }
const TableDef& TagTableDef() { return kTagTable; }
const TableDef& SystemInfoTableDef() { return kSystemInfoTable; }

const ColumnDef* FindColumnDef(const TableDef& table, const std::string& name) {
  for (int i = 0; i < table.columnCount; ++i)
    if (strcasecmp(table.columns[i].name, name.c_str()) == 0) return &table.columns[i];
  return nullptr;
}

std::string CreateTableStatement(const TableDef& table) {
  std::string sql = std::string("CREATE TABLE ") + table.name + "(";
  for (int i = 0; i < table.columnCount; ++i) {
    const ColumnDef& c = table.columns[i];
    if (i) sql += ",";
    sql += c.name;
    sql += c.kind == ColumnKind::Key ? " INTEGER PRIMARY KEY" : c.kind == ColumnKind::Text ? " TEXT" : " INTEGER";
  }
  return sql + ")";
}

uint32_t CurrentStoredVersion() { return PackVersion(gMajorVer, gMinorVer, gCheckVer); }
