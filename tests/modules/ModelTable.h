#pragma once

// The plain models as their data sheets give them; the tests that
// run over every model take their expectations from here and from the
// simulator's register map, never from the plug-ins' own tables.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace corvel_test {

enum class Conversion { kPlain, kFloat, kRange, kDivisor };
using enum Conversion;

struct ModelCase {
  const char* name;
  uint16_t productId;      // DEV_GetModuleType
  const char* moduleName;  // DEV_GetModuleName
  std::array<int, 6> counts;
  bool oldGeneration;  // function codes raised by 100, no time-zone register
  Conversion conversion;
  bool unitTexts;
  // DO and PULSE tag blocks: channels and coil base. A pulse base of -1 means
  // the model refuses pulse writes.
  int doCount, doBase;
  int pulseCount, pulseBase;
  const char* chTypes;  // channel types that have a row: "0-5,10-29"

  int Inputs() const { return counts[0] + counts[1] + counts[2]; }
  int Outputs() const { return counts[3] + counts[4] + counts[5]; }
  int FunctionOffset() const { return oldGeneration ? 100 : 0; }
};

inline std::ostream& operator<<(std::ostream& out, const ModelCase& m) { return out << m.name; }

// Index-free name for parameterised tests.
struct ModelName {
  std::string operator()(const auto& info) const { return info.param.name; }
};

// clang-format off
inline constexpr ModelCase kModels[] = {
    // name, product id, module name, counts, old generation, conversion, unit texts,
    // DO count and coil base, PULSE count and coil base, channel types
    {"DorvaA", 0xD535, "DorvaA", {16, 0, 0, 0, 0, 0}, true, kPlain, false, 0, 0, 0, 0, "0,2,4"},
    {"DorvaB", 0xD536, "DorvaB", {0, 0, 0, 16, 0, 0}, true, kPlain, false, 16, 0, 16, 0x1020, "1,3,5"},
    {"DorvaC", 0xD537, "DorvaC", {16, 0, 0, 8, 0, 0}, true, kPlain, false, 8, 0, 8, 16, "0-5"},
    {"DorvaD", 0xD538, "DorvaD", {6, 0, 0, 6, 0, 0}, true, kPlain, false, 6, 0, 6, -1, "0-3"},
    {"DorvaE", 0xD539, "DorvaE", {8, 0, 0, 0, 0, 0}, true, kFloat, true, 0, 0, 0, 0, "10-29"},
    {"DorvaF", 0xD53A, "DorvaF", {0, 0, 0, 4, 0, 0}, true, kFloat, true, 0, 0, 0, 0, "30-49"},
    {"DorvaG", 0xD53B, "DorvaG", {4, 8, 0, 4, 0, 0}, true, kFloat, true, 4, 0, 4, 16, "0-5,10-29,201-204"},
    {"DorvaH", 0xD53C, "DorvaH", {6, 0, 0, 0, 0, 0}, true, kFloat, false, 0, 0, 0, 0, "100-149"},
    {"DorvaJ", 0xD535, "DorvaA", {5, 3, 12, 12, 0, 0}, true, kFloat, false, 12, 0, 0, 0, "0-7,10-29,31-149,205-207"},
    {"DorvaK", 0xD53D, "DorvaK", {8, 0, 0, 0, 0, 0}, true, kFloat, false, 0, 0, 0, 0, "50-99"},
    {"DorvaL", 0xD535, "DorvaA", {10, 3, 24, 24, 0, 0}, true, kFloat, false, 24, 0, 0, 0, "0-7,10-29,31-149,205-207"},
    {"HarmaA", 0xD535, "HarmaA", {12, 0, 0, 0, 0, 0}, true, kPlain, false, 0, 0, 0, 0, "0,2,4"},
    {"HarmaB", 0xD537, "HarmaB", {8, 0, 0, 4, 0, 0}, true, kPlain, false, 4, 0, 4, 16, "0-5"},
    {"JoltaA", 0x7535, "JoltaA", {12, 0, 0, 8, 0, 0}, false, kPlain, false, 8, 0, 8, 0x18, "0-5"},
    {"JoltaB", 0x7536, "JoltaB", {12, 0, 0, 12, 0, 0}, false, kPlain, false, 12, 0, 12, 0x24, "0-5"},
    {"JoltaC", 0x7537, "JoltaC", {6, 0, 0, 6, 0, 0}, false, kPlain, false, 6, 0, 6, 0x0C, "0-5"},
    {"JoltaD", 0x7538, "JoltaD", {8, 0, 0, 2, 0, 0}, false, kRange, true, 0, 0, 0, 0, "10-29,31-49"},
    {"JoltaE", 0x7539, "JoltaE", {8, 12, 0, 12, 0, 0}, false, kRange, true, 12, 0, 12, 0x24, "0-5,10-29,201-204"},
    {"JoltaF", 0x753A, "JoltaF", {12, 0, 0, 4, 0, 0}, false, kDivisor, false, 4, 0x1E, 4, 0x2A, "1,3,100-149,201-204"},
    {"JoltaG", 0x753B, "JoltaG", {16, 0, 0, 4, 0, 0}, false, kDivisor, false, 4, 0x28, 4, 0x34, "1,3,50-99,201-204"},
    {"PardoA", 0x9535, "PardoA", {12, 0, 0, 12, 0, 0}, false, kPlain, false, 12, 0, 12, 0x24, "0-5"},
    {"PardoB", 0x9536, "PardoB", {8, 8, 0, 8, 2, 0}, false, kRange, true, 10, 0, 10, 0x24, "0-7,10-29,201-204"},
};
// clang-format on

}  // namespace corvel_test
