#pragma once

// Shared definitions of the server: tag data types and their VARIANT
// conversions, quality words, error-code names, the model, expansion-module
// and channel-type tables, product-id classifiers, the item-name rule, time
// zones and small helpers. Stateless; callable from any thread.

#include <cstdint>
#include <cstring>
#include <string>

#include "devtypes.h"

// ---- Tag data types (OPCTAG DataType) ----
enum TagDataType : int {
  TAG_BOOL = 0,
  TAG_I2 = 1,
  TAG_I4 = 2,
  TAG_R4 = 3,
  TAG_R8 = 4,
  TAG_STRING = 5,
  TAG_UI2 = 6,
  TAG_UI4 = 7,
};

VARTYPE DataTypeToVarType(int code);
const char* DataTypeText(int code);

// ---- Quality words ----
constexpr uint16_t QUALITY_BAD = 0x00;
constexpr uint16_t QUALITY_NOT_CONNECTED = 0x08;
constexpr uint16_t QUALITY_WAITING = 0x20;
constexpr uint16_t QUALITY_UNCERTAIN = 0x40;
constexpr uint16_t QUALITY_GOOD = 0xC0;

// "BAD", "UNCERTAIN", "GOOD" or "UNKNOWN" by the bits 0xC0.
const char* QualityText(uint16_t quality);
// Good or uncertain: at least one of the bits 0xC0 set.
inline bool IsQualityUsable(uint16_t quality) { return (quality & 0xC0) != 0; }

// ---- VARIANT helpers ----
void DataTypeToVariantType(int code, VARIANT& out);
void SetVariantFromInt(VARIANT& v, int32_t value);
void SetVariantFromDouble(VARIANT& v, double value);
std::string VariantToText(const VARIANT& v);

// ---- Error codes ----
std::string ErrorCodeName(int code);

// ---- Model tables ----
struct ModelTableRow {
  uint16_t productId;
  char modelName[40];
  uint8_t counts[12];
};
constexpr int kModelTableRows = 29;
bool GetModelChannelCounts(uint16_t productId, ModelTableRow& out);
bool GetModelAuxCounts(uint16_t productId, ModelTableRow& out);

// ---- Expansion modules ----
struct ExpansionModuleRow {
  uint16_t moduleId;
  char name[6];
  uint16_t channels;
};
// Copies the module's name (empty when unknown) and returns its channel count.
int FindExpansionModule(uint16_t moduleId, char (&name)[6]);
int GetModuleTypeCount();
// The row at index (0 .. GetModuleTypeCount() - 1), in stored order.
const ExpansionModuleRow& GetExpansionModuleRow(int index);

// ---- Channel types (OPCTAG ChMode) ----
struct ChannelTypeEntry {
  uint16_t code;
  char name[81];
  char unit[81];
};
constexpr uint16_t CHTYPE_CONNECTION = 255;
int GetChannelTypeCount();
const ChannelTypeEntry& GetChannelTypeEntry(int index);
// The row of a channel-type code, or null.
const ChannelTypeEntry* FindChannelType(uint16_t code);

// ---- Product-id classifiers ----
bool IsPardoBProductId(uint16_t id);
bool IsPardoProductId(uint16_t id);
bool IsSlotSeriesProductId(uint16_t id);
bool IsGatewayProductId(uint16_t id);
bool IsMirraProductId(uint16_t id);
int GetSlotChannelCount(uint16_t id);

// ---- Names and texts ----
// The item-name rule: '"', '%', ',', '.', ':' and '\' become '_', '(' '[',
// ')' ']', and bytes of 0x80 and above '_'. Applied to the first length
// characters; the length never changes.
void SanitizeOpcNameBuf(char* buffer, size_t count);
std::string SanitizeOpcName(const std::string& text, size_t length);
inline std::string SanitizeOpcName(const std::string& text) { return SanitizeOpcName(text, text.size()); }

// Characters of a tag's name that the configuration store keeps (OPCTAG
// TagName).
constexpr int kStoredTagNameLength = 100;

std::string MacToText(const uint8_t mac[6]);           // "%.2X" x 6, no separators (log lines)
std::string MacToDbText(const uint8_t mac[6]);         // "%02X.%02X...": the database form
std::string MacToScreenText(const uint8_t mac[6]);     // "%.2X-%.2X-...": on screen
int64_t MacToInt64(const uint8_t mac[6]);
inline uint32_t PackVersion(uint32_t major, uint32_t minor, uint32_t check) {
  return (major << 16) | (minor << 8) | check;
}

// ---- Time and system ----
int TimeZoneIndexToMinutes(int index);
int MinutesToTimeZoneIndex(int minutes);
void AddMinutesToSystemTime(SYSTEMTIME& st, int minutes);
int GetOsVersionCode();

// The class identifier of the server, used for its registration keys.
extern const char* const kServerClsid;
// Registration keys kept in the settings store.
std::string ServerClassKey();        // "HKEY_CLASSES_ROOT\CLSID\{...}"
std::string ServerLocalServerKey();  // ... + "\LocalServer32"
std::string ServerAppIdKey();        // "HKEY_CLASSES_ROOT\AppID\{...}"
extern const char* const kServiceName;  // "CORVEL_OPC_SERVER"
bool IsOpcServerRegistered();
bool IsLocalServiceRegistered();

bool IsZeroSum(const uint8_t* bytes, size_t count);

// Trace to the debugger output (stderr here), only while Debug_VIEW is set.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf into a string through a 1024-byte buffer (at most 1023 characters).
std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A fixed-size text field of a device or plug-in record, which need not end
// with a zero.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}
