#include "base/SharedDefs.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/Globals.h"
#include "platform/SettingsStore.h"
#include "platform/TimeUtil.h"

namespace {

// ---------------------------------------------------------------------------
// Model tables, in stored order. Counts per channel kind; the PardoA/PardoB
// variant rows carry names of their own.
#define PARDO_B_COUNTS {4, 10, 8, 3, 8, 2, 24, 28, 1, 0, 0, 0}
#define PARDO_B_AUX {0, 4, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0}
#define PARDO_A_COUNTS {10, 12, 3, 0, 12, 0, 24, 28, 1, 0, 0, 0}
#define PARDO_A_AUX {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}
#define NO_COUNTS {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}

const ModelTableRow kModelChannelTable[kModelTableRows] = {
    {0x100, "PardoB-100", PARDO_B_COUNTS},
    {0x102, "PardoB", PARDO_B_COUNTS},
    {0x106, "PardoB-106", PARDO_B_COUNTS},
    {0x109, "PardoB-109", PARDO_B_COUNTS},
    {0x10C, "PardoB-10C", PARDO_B_COUNTS},
    {0x10E, "PardoB-10E", PARDO_B_COUNTS},
    {0x110, "PardoB-110", PARDO_B_COUNTS},
    {0x112, "PardoB-112", PARDO_B_COUNTS},
    {0x104, "PardoC", PARDO_B_COUNTS},
    {0x105, "PardoC", PARDO_B_COUNTS},
    {0x108, "PardoC", PARDO_B_COUNTS},
    {0x101, "PardoA", PARDO_A_COUNTS},
    {0x103, "PardoA", PARDO_A_COUNTS},
    {0x107, "PardoA", PARDO_A_COUNTS},
    {0x10A, "PardoA-10A", PARDO_A_COUNTS},
    {0x10D, "PardoA-10D", PARDO_A_COUNTS},
    {0x10F, "PardoA-10F", PARDO_A_COUNTS},
    {0x111, "PardoA-111", PARDO_A_COUNTS},
    {0x113, "PardoA-113", PARDO_A_COUNTS},
    {0xD535, "DorvaA", {16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0xD536, "DorvaB", {0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}},
    {0xD537, "DorvaC", {16, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}},
    {0xD538, "DorvaD", {6, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}},
    {0xD539, "DorvaE", {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0xD53A, "DorvaF", {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
    {0xD53B, "DorvaG", {4, 8, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
    {0xD53C, "DorvaH", {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0xD53D, "DorvaK", {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0xE500, "Serial", {32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

const ModelTableRow kModelAuxTable[kModelTableRows] = {
    {0x100, "PardoB-100", PARDO_B_AUX},
    {0x102, "PardoB", PARDO_B_AUX},
    {0x106, "PardoB-106", PARDO_B_AUX},
    {0x109, "PardoB-109", PARDO_B_AUX},
    {0x10C, "PardoB-10C", PARDO_B_AUX},
    {0x10E, "PardoB-10E", PARDO_B_AUX},
    {0x110, "PardoB-110", PARDO_B_AUX},
    {0x112, "PardoB-112", PARDO_B_AUX},
    {0x104, "PardoC", PARDO_B_AUX},
    {0x105, "PardoC", PARDO_B_AUX},
    {0x108, "PardoC", PARDO_B_AUX},
    {0x101, "PardoA", PARDO_A_AUX},
    {0x103, "PardoA", PARDO_A_AUX},
    {0x107, "PardoA", PARDO_A_AUX},
    {0x10A, "PardoA-10A", PARDO_A_AUX},
    {0x10D, "PardoA-10D", PARDO_A_AUX},
    {0x10F, "PardoA-10F", PARDO_A_AUX},
    {0x111, "PardoA-111", PARDO_A_AUX},
    {0x113, "PardoA-113", PARDO_A_AUX},
    {0xD535, "DorvaA", NO_COUNTS},
    {0xD536, "DorvaB", NO_COUNTS},
    {0xD537, "DorvaC", NO_COUNTS},
    {0xD538, "DorvaD", NO_COUNTS},
    {0xD539, "DorvaE", NO_COUNTS},
    {0xD53A, "DorvaF", NO_COUNTS},
    {0xD53B, "DorvaG", NO_COUNTS},
    {0xD53C, "DorvaH", NO_COUNTS},
    {0xD53D, "DorvaK", NO_COUNTS},
    {0xE500, "Serial", NO_COUNTS},
};

// ---------------------------------------------------------------------------
// Expansion modules of the modular controller, in stored order.
const ExpansionModuleRow kExpansionModules[] = {
    {0x80C6, "DI-A", 4},  {0x80C7, "DI-B", 4},  {0x80C8, "DI-L", 4},  {0x80C9, "DI-M", 4},
    {0x80CA, "DI-E", 4},  {0x80CB, "DI-F", 4},  {0x80CC, "DI-G", 16}, {0x80CD, "DI-H", 16},
    {0x80CE, "DI-J", 8},  {0x80CF, "DI-K", 8},  {0xA0C6, "DO-A", 2},  {0xA0C7, "DO-B", 2},
    {0xA0C8, "DO-C", 4},  {0xA0C9, "DO-Q", 4},  {0xA0CA, "DO-E", 4},  {0xA0CB, "DO-F", 4},
    {0xA0CC, "DO-G", 4},  {0xA0CD, "DO-H", 4},  {0xA0CE, "DO-J", 4},  {0xA0CF, "DO-K", 16},
    {0xA0D6, "DO-L", 16}, {0xA0D7, "DO-M", 8},  {0xA0D8, "DO-N", 8},  {0xB0C6, "AI-A", 4},
    {0xB0C7, "AI-B", 4},  {0xB0C8, "AI-C", 4},  {0xB0C9, "AI-D", 4},  {0xB0CA, "AI-E", 4},
    {0xB0CB, "AI-F", 4},  {0xB0CC, "AI-G", 4},  {0xB0CD, "AI-H", 4},  {0xB0CE, "AI-J", 4},
    {0xB0CF, "AI-K", 4},  {0xB0D6, "AI-L", 8},  {0xB0D7, "AI-M", 8},  {0xF0C6, "RTD-A", 2},
    {0xF0C7, "TC-A", 2},  {0xC0C6, "AO-A", 2},  {0xC0C7, "AO-B", 2},  {0xC0C8, "AO-C", 2},
    {0xC0C9, "AO-D", 2},  {0xC0CA, "AO-E", 2},  {0xC0CB, "AO-F", 4},  {0xC0CC, "AO-G", 4},
};
static_assert(sizeof(kExpansionModules) / sizeof(kExpansionModules[0]) == 44);

// ---------------------------------------------------------------------------
// Channel types: code, name, EU unit text.
const ChannelTypeEntry kChannelTypes[] = {
    {0, "DI-DI", "ON/OFF"},
    {1, "DO-DO", "ON/OFF"},
    {2, "DI-CNT", "Counter"},
    {3, "DO-PULSE", "ON/OFF"},
    {4, "DI-DISABLE", "Disable"},
    {5, "DO-DISABLE", "Disable"},
    {6, "RLY-DO", "ON/OFF"},
    {7, "RLY-PULSE", "ON/OFF"},
    {10, "Disable", "Disable"},
    {11, "+/-150mV(AI)", "+/-150mV"},
    {12, "+/-500mV(AI)", "+/-500mV"},
    {13, "+/-5V(AI)", "+/-5V"},
    {14, "+/-10V(AI)", "+/-10V"},
    {15, "0-20mA(AI)", "0-20mA"},
    {16, "4-20mA(AI)", "4-20mA"},
    {17, "0-150mV(AI)", "0-150mV"},
    {18, "0-500mV(AI)", "0-500mV"},
    {19, "0-5V(AI)", "0-5V"},
    {20, "0-10V(AI)", "0-10V"},
    {21, "4-20mA(AI)", "4-20mA (Burn Out)"},
    {30, "Disable", "Disable"},
    {31, "0-10V(AO)", "0-10V"},
    {32, "4-20mA(AO)", "4-20mA"},
    {33, "0-20mA(AO)", "0-20mA"},
    {34, "+/-10V(AO)", "+/-10V"},
    {35, "0-5V(AO)", "0-5V"},
    {50, "Disable", "Disable"},
    {51, "Type K(C)", "C(Type K)"},
    {52, "Type J(C)", "C(Type J)"},
    {53, "Type T(C)", "C(Type T)"},
    {54, "Type B(C)", "C(Type B)"},
    {55, "Type R(C)", "C(Type R)"},
    {56, "Type S(C)", "C(Type S)"},
    {57, "Type E(C)", "C(Type E)"},
    {58, "Type N(C)", "C(Type N)"},
    {59, "Type L(C)", "C(Type L)"},
    {60, "Type U(C)", "C(Type U)"},
    {61, "Type C(C)", "C(Type C)"},
    {62, "Type D(C)", "C(Type D)"},
    {71, "Type K(F)", "F(Type K)"},
    {72, "Type J(F)", "F(Type J)"},
    {73, "Type T(F)", "F(Type T)"},
    {74, "Type B(F)", "F(Type B)"},
    {75, "Type R(F)", "F(Type R)"},
    {76, "Type S(F)", "F(Type S)"},
    {77, "Type E(F)", "F(Type E)"},
    {78, "Type N(F)", "F(Type N)"},
    {79, "Type L(F)", "F(Type L)"},
    {80, "Type U(F)", "F(Type U)"},
    {81, "Type C(F)", "F(Type C)"},
    {82, "Type D(F)", "F(Type D)"},
    {91, "Voltage:78.126mV", "+/-78.126mV"},
    {92, "Voltage:39.062mV", "+/-39.062mV"},
    {93, "Voltage:19.532mV", "+/-19.532mV"},
    {94, "10uV,+/-78.0mV", "+/-78.0mV"},
    {95, "1uV,+/-32.7mV", "+/-32.7mV"},
    {96, "2uV,+/-65.5mV", "+/-65.5mV"},
    {100, "Disable", "Disable"},
    {101, "PT50(C)", "C(PT50)"},
    {102, "PT100(C)", "C(PT100)"},
    {103, "PT200(C)", "C(PT200)"},
    {104, "PT500(C)", "C(PT500)"},
    {105, "PT1000(C)", "C(PT1000)"},
    {106, "JPT100(C)", "C(JPT100)"},
    {107, "JPT200(C)", "C(JPT200)"},
    {108, "JPT500(C)", "C(JPT500)"},
    {109, "JPT1000(C)", "C(JPT1000)"},
    {110, "NI100(C)", "C(NI100)"},
    {111, "NI200(C)", "C(NI200)"},
    {112, "NI500(C)", "C(NI500)"},
    {113, "NI1000(C)", "C(NI1000)"},
    {114, "NI120(C)", "C(NI120)"},
    {115, "CU10(C)", "C(CU10)"},
    {121, "PT50(F)", "F(PT50)"},
    {122, "PT100(F)", "F(PT100)"},
    {123, "PT200(F)", "F(PT200)"},
    {124, "PT500(F)", "F(PT500)"},
    {125, "PT1000(F)", "F(PT1000)"},
    {126, "JPT100(F)", "F(JPT100)"},
    {127, "JPT200(F)", "F(JPT200)"},
    {128, "JPT500(F)", "F(JPT500)"},
    {129, "JPT1000(F)", "F(JPT1000)"},
    {130, "NI100(F)", "F(NI100)"},
    {131, "NI200(F)", "F(NI200)"},
    {132, "NI500(F)", "F(NI500)"},
    {133, "NI1000(F)", "F(NI1000)"},
    {134, "NI120(F)", "F(NI120)"},
    {135, "CU10(F)", "F(CU10)"},
    {141, "Resistance(1~310)", "Ohm(1~310)"},
    {142, "Resistance(1~620)", "Ohm(1~620)"},
    {143, "Resistance(1~1250)", "Ohm(1~1250)"},
    {144, "Resistance(1~2200)", "Ohm(1~2200)"},
    {145, "Resistance(1~2000)", "Ohm(1~2000)"},
    {146, "Resistance(1~327)", "Ohm(1~327)"},
    {201, "<AVG>", "C(AVG)"},
    {202, "<DIF>", "C(DIF)"},
    {203, "<AVG>", "F(AVG)"},
    {204, "<DIF>", "F(DIF)"},
    {205, "Status", "Link Up/Down"},
    {206, "Disable", "Disable"},
    {207, "V-CH", "Unknown"},
    {209, "Serial-CH", "Unknown"},
    {210, "Serial-CH", "Unknown"},
    {211, "Serial-CH", "Unknown"},
    {212, "IR (Word)", "Unknown"},
    {213, "IR (float)", "Unknown"},
    {214, "IR", "Unknown"},
    {254, "System", "Unknown"},
    {255, "System", "Link Up/Down"},
};
static_assert(sizeof(kChannelTypes) / sizeof(kChannelTypes[0]) == 109);

// ---------------------------------------------------------------------------
// Error code names.
struct ErrorName {
  int code;
  const char* name;
};
const ErrorName kErrorNames[] = {
    {0, "OK"},
    {1001, "ILLEGAL_FUNCTION"},
    {1002, "ILLEGAL_DATA_ADDRESS"},
    {1003, "ILLEGAL_DATA_VALUE"},
    {1004, "SLAVE_DEVICE_FAILURE"},
    {1005, "SLAVE_DEVICE_BUSY"},
    {2001, "EIO_TIME_OUT"},
    {2002, "EIO_INIT_SOCKETS_FAIL"},
    {2003, "EIO_CREATING_SOCKET_ERROR"},
    {2004, "EIO_RESPONSE_BAD"},
    {2005, "EIO_SOCKET_DISCONNECT"},
    {2006, "PROTOCOL_TYPE_ERROR"},
    {2007, "EIO_IP_ADDRESS_ERROR"},
    {2008, "EIO_CONNECT_FAIL"},
    {2009, "EIO_SOCKET_ERROR"},
    {3001, "SIO_OPEN_FAIL"},
    {3002, "SIO_TIME_OUT"},
    {3003, "SIO_CLOSE_FAIL"},
    {3004, "SIO_PURGE_COMM_FAIL"},
    {3005, "SIO_FLUSH_FILE_BUFFERS_FAIL"},
    {3006, "SIO_GET_COMM_STATE_FAIL"},
    {3007, "SIO_SET_COMM_STATE_FAIL"},
    {3008, "SIO_SETUP_COMM_FAIL"},
    {3009, "SIO_SET_COMM_TIME_OUT_FAIL"},
    {3010, "SIO_CLEAR_COMM_FAIL"},
    {3011, "SIO_RESPONSE_BAD"},
    {3012, "SIO_TRANSMISSION_MODE_ERROR"},
    {4001, "PRODUCT_NOT_SUPPORT"},
    {4002, "HANDLE_ERROR"},
    {4003, "SLOT_OUT_OF_RANGE"},
    {4004, "CHANNEL_OUT_OF_RANGE"},
    {4005, "COIL_TYPE_ERROR"},
    {4006, "REGISTER_TYPE_ERROR"},
    {4007, "FUNCTION_NOT_SUPPORT"},
    {4008, "OUTPUT_VALUE_OUT_OF_RANGE"},
    {4009, "INPUT_VALUE_OUT_OF_RANGE"},
    {5001, "GET_SCAN_DATA_FAIL"},
    {5002, "INVALID_IO_TYPE"},
    {5003, "INVALID_DLL_HANDLE"},
    {5004, "CREATE_FILE_ERROR"},
    {5005, "CREATE_TABLE_ERROR"},
    {5006, "INSERT_RECORD_ERROR"},
    {5007, "READ_RECORD_ERROR"},
    {6001, "FUNCTION_FAIL"},
};

// ---------------------------------------------------------------------------
// Time-zone index -> minutes east of UTC, for indexes 1..63.
const int kZoneMinutes[64] = {
    0,                                     // 0: unknown
    -720, -660, -600, -540, -480,          // 1-5
    -420, -420,                            // 6-7
    -360, -360, -360,                      // 8-10
    -300, -300, -300,                      // 11-13
    -240, -240, -240,                      // 14-16
    -180, -180, -180,                      // 17-19
    -120, -60, 0, 0,                       // 20-23
    60, 60, 60, 60,                        // 24-27
    120, 120, 120, 120, 120, 120,          // 28-33
    180, 180, 180, 180,                    // 34-37
    240, 240, 240,                         // 38-40
    300, 300, 300,                         // 41-43
    360, 360, 420,                         // 44-46
    480, 480, 480, 480,                    // 47-50
    540, 540, 540, 540, 540,               // 51-55
    600, 600, 600, 600, 600,               // 56-60
    660, 720, 720,                         // 61-63
};

// Whole hours -12..12 -> index.
const int kHourToZoneIndex[25] = {1, 2, 3, 4, 5, 6, 8, 11, 14, 17, 20, 21, 22,
                                  24, 28, 34, 38, 41, 44, 46, 47, 51, 56, 61, 62};

template <typename T>
T ClampToInteger(double value) {
  if (std::isnan(value)) return 0;
  double t = std::trunc(value);
  if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (t >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(t);
}

}  // namespace

// ---------------------------------------------------------------------------

VARTYPE DataTypeToVarType(int code) {
  switch (code) {
    case TAG_BOOL: return VT_BOOL;
    case TAG_I2: return VT_I2;
    case TAG_I4: return VT_I4;
    case TAG_R4: return VT_R4;
    case TAG_STRING: return VT_BSTR;
    case TAG_UI2: return VT_UI2;
    case TAG_UI4: return VT_UI4;
    default: return VT_R8;
  }
}

const char* DataTypeText(int code) {
  static const char* const texts[] = {"boolean-bit", "signed 16bit", "signed 32bit", "float",
                                      "double",      "string",       "unsigned 16-bit", "unsigned 32-bit"};
  return code >= 0 && code <= 7 ? texts[code] : texts[TAG_R8];
}

const char* QualityText(uint16_t quality) {
  switch (quality & 0xC0) {
    case 0x00: return "BAD";
    case 0x40: return "UNCERTAIN";
    case 0xC0: return "GOOD";
    default: return "UNKNOWN";
  }
}

void DataTypeToVariantType(int code, VARIANT& out) {
  VariantClear(&out);
  VARTYPE vt = DataTypeToVarType(code);
  if (vt == VT_BSTR) {
    VariantSetString(&out, "");
    return;
  }
  out.vt = vt;
}

void SetVariantFromInt(VARIANT& v, int32_t value) {
  switch (v.vt) {
    case VT_I2: v.iVal = static_cast<int16_t>(value); break;
    case VT_UI2: v.uiVal = static_cast<uint16_t>(value); break;
    case VT_I4: v.lVal = value; break;
    case VT_UI4: v.ulVal = static_cast<uint32_t>(value); break;
    case VT_R4: v.fltVal = static_cast<float>(static_cast<uint32_t>(value)); break;
    case VT_R8: v.dblVal = static_cast<double>(static_cast<uint32_t>(value)); break;
    case VT_BSTR: VariantSetString(&v, std::to_string(value).c_str()); break;
    case VT_BOOL: v.boolVal = value != 0 ? 1 : 0; break;
    default: v.dblVal = static_cast<double>(value); break;
  }
}

void SetVariantFromDouble(VARIANT& v, double value) {
  switch (v.vt) {
    case VT_I2: v.iVal = ClampToInteger<int16_t>(value); break;
    case VT_UI2: v.uiVal = ClampToInteger<uint16_t>(value); break;
    case VT_I4: v.lVal = ClampToInteger<int32_t>(value); break;
    case VT_UI4: v.ulVal = ClampToInteger<uint32_t>(value); break;
    case VT_R4: v.fltVal = static_cast<float>(value); break;
    case VT_R8: v.dblVal = value; break;
    case VT_BSTR: {
      char text[64];
      std::snprintf(text, sizeof text, "%.15g", value);
      VariantSetString(&v, text);
      break;
    }
    case VT_BOOL: v.boolVal = value != 0 ? 1 : 0; break;
    default: v.dblVal = value; break;
  }
}

std::string VariantToText(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return std::to_string(v.iVal);
    case VT_I4: return std::to_string(v.lVal);
    case VT_UI2: return std::to_string(v.uiVal);
    case VT_UI4: return std::to_string(v.ulVal);
    case VT_R4: return std::to_string(ClampToInteger<int64_t>(v.fltVal));
    case VT_R8: return std::to_string(ClampToInteger<int64_t>(v.dblVal));
    case VT_BSTR: return v.bstrVal ? v.bstrVal : "";
    case VT_BOOL: return v.boolVal != 0 ? "1" : "0";
    default: return "";
  }
}

std::string ErrorCodeName(int code) {
  for (const auto& e : kErrorNames)
    if (e.code == code) return e.name;
  return StringFormat("NOT_DEFINED_ERROR %d", code);
}

bool GetModelChannelCounts(uint16_t productId, ModelTableRow& out) {
  for (const auto& row : kModelChannelTable)
    if (row.productId == productId) {
      out = row;
      return true;
    }
  return false;
}

bool GetModelAuxCounts(uint16_t productId, ModelTableRow& out) {
  for (const auto& row : kModelAuxTable)
    if (row.productId == productId) {
      out = row;
      return true;
    }
  return false;
}

int FindExpansionModule(uint16_t moduleId, char (&name)[6]) {
  for (const auto& row : kExpansionModules)
    if (row.moduleId == moduleId) {
      std::memcpy(name, row.name, sizeof name);
      return row.channels & 0xFF;
    }
  name[0] = '\0';
  return 0;
}

int GetModuleTypeCount() { return static_cast<int>(sizeof(kExpansionModules) / sizeof(kExpansionModules[0])); }

const ExpansionModuleRow& GetExpansionModuleRow(int index) { return kExpansionModules[index]; }

int GetChannelTypeCount() { return static_cast<int>(sizeof(kChannelTypes) / sizeof(kChannelTypes[0])); }

const ChannelTypeEntry& GetChannelTypeEntry(int index) { return kChannelTypes[index]; }

const ChannelTypeEntry* FindChannelType(uint16_t code) {
  for (const auto& row : kChannelTypes)
    if (row.code == code) return &row;
  return nullptr;
}

bool IsPardoBProductId(uint16_t id) {
  switch (id) {
    case 0x100: case 0x102: case 0x104: case 0x105: case 0x106: case 0x108:
    case 0x109: case 0x10C: case 0x10E: case 0x110: case 0x112: case 0x9536:
      return true;
    default:
      return false;
  }
}

bool IsPardoProductId(uint16_t id) { return id >= 0x9000 && id <= 0x9FFF; }
bool IsSlotSeriesProductId(uint16_t id) { return id >= 0x100 && id <= 0x14F; }
bool IsGatewayProductId(uint16_t id) { return (id >= 0x50 && id <= 0xFF) || (id >= 0xD000 && id <= 0xDFFF); }
bool IsMirraProductId(uint16_t id) { return id == 0x6535; }

int GetSlotChannelCount(uint16_t id) {
  if (id < 256 || id > 275) return 0;
  switch (id) {
    case 257: case 259: case 263: case 266: case 269: case 271: case 273: case 275:
      return 37;
    case 267:
      return 0;
    default:
      return 35;
  }
}

void SanitizeOpcNameBuf(char* buffer, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    unsigned char c = static_cast<unsigned char>(buffer[i]);
    switch (c) {
      case '"': case '%': case ',': case '.': case ':': case '\\': buffer[i] = '_'; break;
      case '(': buffer[i] = '['; break;
      case ')': buffer[i] = ']'; break;
      default:
        if (c >= 0x80) buffer[i] = '_';
    }
  }
}

std::string SanitizeOpcName(const std::string& text, size_t length) {
  std::string out = text;
  SanitizeOpcNameBuf(out.data(), std::min(length, out.size()));
  return out;
}

std::string MacToText(const uint8_t mac[6]) {
  return StringFormat("%.2X%.2X%.2X%.2X%.2X%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::string MacToDbText(const uint8_t mac[6]) {
  return StringFormat("%02X.%02X.%02X.%02X.%02X.%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::string MacToScreenText(const uint8_t mac[6]) {
  return StringFormat("%.2X-%.2X-%.2X-%.2X-%.2X-%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int64_t MacToInt64(const uint8_t mac[6]) {
  uint64_t v = static_cast<uint64_t>(mac[0]) | static_cast<uint64_t>(mac[1]) << 8 |
               static_cast<uint64_t>(mac[2]) << 16 | static_cast<uint64_t>(mac[3]) << 24 |
               static_cast<uint64_t>(mac[4]) << 32 | static_cast<uint64_t>(mac[5]) << 40;
  return static_cast<int64_t>(v);
}

int TimeZoneIndexToMinutes(int index) { return index >= 1 && index <= 63 ? kZoneMinutes[index] : 0; }

int MinutesToTimeZoneIndex(int minutes) {
  int hours = minutes / 60;  // truncates toward zero
  return hours >= -12 && hours <= 12 ? kHourToZoneIndex[hours + 12] : 0;
}

void AddMinutesToSystemTime(SYSTEMTIME& st, int minutes) {
  // Whole milliseconds since the epoch, so that no precision is lost.
  int64_t days = platform::DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  int64_t ms = ((days * 24 + st.wHour) * 60 + st.wMinute) * 60000LL + st.wSecond * 1000LL + st.wMilliseconds;
  ms += static_cast<int64_t>(minutes) * 60000LL;
  int64_t newDays = ms >= 0 ? ms / 86400000LL : (ms - 86399999LL) / 86400000LL;
  int64_t rest = ms - newDays * 86400000LL;
  int64_t y;
  unsigned m, d;
  platform::CivilFromDays(newDays, y, m, d);
  st.wYear = static_cast<uint16_t>(y);
  st.wMonth = static_cast<uint16_t>(m);
  st.wDay = static_cast<uint16_t>(d);
  st.wHour = static_cast<uint16_t>(rest / 3600000);
  st.wMinute = static_cast<uint16_t>(rest / 60000 % 60);
  st.wSecond = static_cast<uint16_t>(rest / 1000 % 60);
  st.wMilliseconds = static_cast<uint16_t>(rest % 1000);
}

// The Windows version index has no meaning on Linux: no version is one of
// the listed ones, so the code is always 0.
int GetOsVersionCode() { return 0; }

const char* const kServerClsid = "{3C5B8E21-7A4D-4F0B-9E62-1D8C4B7A9F35}";
const char* const kServiceName = "CORVEL_OPC_SERVER";

std::string ServerClassKey() { return std::string("HKEY_CLASSES_ROOT\\CLSID\\") + kServerClsid; }
std::string ServerLocalServerKey() { return ServerClassKey() + "\\LocalServer32"; }
std::string ServerAppIdKey() { return std::string("HKEY_CLASSES_ROOT\\AppID\\") + kServerClsid; }

bool IsOpcServerRegistered() { return platform::SettingsStore::Default().KeyExists(ServerLocalServerKey()); }

bool IsLocalServiceRegistered() {
  auto value = platform::SettingsStore::Default().Read(ServerAppIdKey(), "LocalService");
  return value && value->kind == platform::SettingsStore::Value::Kind::String && value->text == kServiceName;
}

bool IsZeroSum(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum == 0;
}

void DebugPrint(const char* format, ...) {
  if (gDebugView.load() == 0) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0 || text[0] == '\0') return;
  std::fprintf(stderr, "%s\n", text);
}

std::string StringFormat(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(text);
}
