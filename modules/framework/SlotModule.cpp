/*
 * Models a head unit and up to ten expansion slots, each a CSlot that knows its channel groups,
 * text register bases and role registers. CSlotModule keeps the list: position 0 is a
 * CSlotMainUnit built from the variant's map, and later positions come from module codes read off
 * the device (ScanSlots) or product ids supplied by the host (BuildSlots), both resolved through
 * kExpansionClasses. Each expansion class fills its roles from AddressesOfSlot in LoadRegisterMap
 * right after construction. Exports pick a slot with CheckedSlot and read or write through the
 * connection's shared CModbus client. SetSlotCntAndMaxChannels has to come before building, since
 * both builders use its count and channel limit.
 */
#include "SlotModule.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "AnalogOutput.h"
#include "DevError.h"

namespace corvel::plugin {
namespace {

constexpr uint8_t kReadHolding = 3;
constexpr uint8_t kReadInput = 4;
constexpr int kTextRegisters = 8;
// Layout-1 texts are read in runs of up to 10 channels, i.e. 80 registers per request.
constexpr int kTextRunChannels = 10;  // channels per text read of the expansion units
constexpr int kServerNameRegisters = 30;
// Only the first 30 of the 60 buffer bytes are cleared when a slot has no name or a blank one.
constexpr int kServerNameClearBytes = 30;
// A server name whose first ten bytes, terminator included, equal this array is reported as empty.
constexpr char kBlankName[10] = {'D', 'A', 'C', '-', 'B', 'l', 'a', 'n', 'k', '\0'};

// Modbus addresses are protocol addresses + 1.
uint16_t Wire(uint32_t address) { return static_cast<uint16_t>(address + 1); }

// ---- The expansion-slot address table, one value per slot n = 1..10 ----

struct ExpansionAddresses {
  uint16_t name, on, off;
  uint16_t doCoil, pulseCoil, aoRegister;
  uint16_t serverName;
  uint16_t unitEnableA, unitTextA;
  uint16_t unitEnableB, unitTextB;
};

// Listed per slot because these bases do not follow one stride: 0x10 apart up to slot 3, then 0x70
// to slot 4.
constexpr uint16_t kUnitTextBOfSlot[kMaxExpansionSlots] = {0x2475, 0x2485, 0x2495, 0x2505, 0x2515,
                                                     0x2525, 0x2535, 0x2545, 0x2555, 0x2565};

// Valid only for n = 1..10; MakeLoaded enforces this. Slot 2 (i = 1) gives name 0x33C0, on 0x3B40,
// off 0x42C0, DO 0x0210, pulse 0x02B0, AO 0x0310, server name 0x3176, enable A 0x3040, text A
// 0x49C0, enable B 0x24C9 and text B 0x2485.
ExpansionAddresses AddressesOfSlot(uint16_t n) {
  const uint16_t i = static_cast<uint16_t>(n - 1);
  const uint16_t on = static_cast<uint16_t>(0x3A80 + 0xC0 * i);
  return {
      .name = static_cast<uint16_t>(0x3300 + 0xC0 * i),
      .on = on,
      .off = static_cast<uint16_t>(on + 0x780),
      .doCoil = static_cast<uint16_t>(0x0200 + 0x10 * i),
      .pulseCoil = static_cast<uint16_t>(0x02A0 + 0x10 * i),
      .aoRegister = static_cast<uint16_t>(0x0304 + 0x0C * i),
      .serverName = static_cast<uint16_t>(0x3175 + i),
      .unitEnableA = static_cast<uint16_t>(0x303F + i),
      .unitTextA = static_cast<uint16_t>(0x4980 + 0x40 * i),
      .unitEnableB = static_cast<uint16_t>(0x24B9 + 0x10 * i),
      .unitTextB = kUnitTextBOfSlot[i],
  };
}

// An expansion unit in slot 1..10: 8 registers per channel text.
class CExpansionSlot : public CSlot {
 public:
  // Layout 1 places channel texts 8 registers apart; only the serial slot passes 0.
  CExpansionSlot(CModbus& modbus, int groupCount, uint16_t slotNo, uint16_t maxChannels, int16_t textLayout = 1)
      : CSlot(modbus, groupCount, slotNo, textLayout, maxChannels) {}

 protected:
  ExpansionAddresses Table() const { return AddressesOfSlot(SlotNo()); }
  // The offset lets a second group's texts follow the first group's texts in the same register
  // blocks.
  void AllTexts(int g, const ExpansionAddresses& a, uint16_t offset = 0) {
    SetGroupTexts(g, static_cast<uint16_t>(a.name + offset), static_cast<uint16_t>(a.on + offset),
                  static_cast<uint16_t>(a.off + offset));
  }
  // Without on/off bases, those text requests leave the group's rows as zeros.
  void NamesOnly(int g, uint16_t name) { SetGroupTexts(g, name, kNoRegister, kNoRegister); }
  void Coils(const ExpansionAddresses& a) {
    SetRole(kDOCoilBase, a.doCoil);
    SetRole(kPulseCoilBase, a.pulseCoil);
  }
  void PairA(const ExpansionAddresses& a) {
    SetRole(kUnitEnableA, a.unitEnableA);
    SetRole(kUnitTextA, a.unitTextA);
  }
  void PairB(const ExpansionAddresses& a) {
    SetRole(kUnitEnableB, a.unitEnableB);
    SetRole(kUnitTextB, a.unitTextB);
  }
};

class CSlotDorvaA final : public CExpansionSlot {
 public:
  // Group 0 holds this unit's 16 inputs; its unit texts come from pair B only.
  CSlotDorvaA(CModbus& m, int g, uint16_t n, uint16_t max) : CExpansionSlot(m, g, n, max) { SetGroupChannels(0, 16); }
  void LoadRegisterMap() override {
    const ExpansionAddresses a = Table();
    AllTexts(0, a);
    SetRole(kSlotServerName, a.serverName);
    PairB(a);
    // A limit of 0 with pair B present sends every channel to pair B in GetScaleUnitName.
    SetRole(kPairALimit, 0);
  }
};

class CSlotDorvaB final : public CExpansionSlot {
 public:
  CSlotDorvaB(CModbus& m, int g, uint16_t n, uint16_t max) : CExpansionSlot(m, g, n, max) { SetGroupChannels(4, 16); }
  void LoadRegisterMap() override {
    const ExpansionAddresses a = Table();
    Coils(a);
    AllTexts(4, a);
    SetRole(kSlotServerName, a.serverName);
  }
};

// DorvaC and DorvaD: inputs in group 0, outputs in group 4 behind them.
class CSlotDorvaInOut : public CExpansionSlot {
 public:
  CSlotDorvaInOut(CModbus& m, int g, uint16_t n, uint16_t max, uint16_t channels, uint16_t outputs)
      : CExpansionSlot(m, g, n, max), m_wOutputOffset(static_cast<uint16_t>(kTextRegisters * channels)) {
    SetGroupChannels(0, channels);
    SetGroupChannels(4, outputs);
  }
  void LoadRegisterMap() override {
    const ExpansionAddresses a = Table();
    Coils(a);
    AllTexts(0, a);
    AllTexts(4, a, m_wOutputOffset);
    SetRole(kSlotServerName, a.serverName);
    PairB(a);
    SetRole(kPairALimit, 0);
  }

 private:
  uint16_t m_wOutputOffset;
};

class CSlotDorvaC final : public CSlotDorvaInOut {
 public:
  CSlotDorvaC(CModbus& m, int g, uint16_t n, uint16_t max) : CSlotDorvaInOut(m, g, n, max, 16, 8) {}
};

class CSlotDorvaD final : public CSlotDorvaInOut {
 public:
  CSlotDorvaD(CModbus& m, int g, uint16_t n, uint16_t max) : CSlotDorvaInOut(m, g, n, max, 6, 6) {}
};

class CSlotDorvaE final : public CExpansionSlot {
 public:
  CSlotDorvaE(CModbus& m, int g, uint16_t n, uint16_t max) : CExpansionSlot(m, g, n, max) { SetGroupChannels(0, 8); }
  void LoadRegisterMap() override {
    const ExpansionAddresses a = Table();
    NamesOnly(0, a.name);
    SetRole(kSlotServerName, a.serverName);
    PairA(a);
  }
};

class CSlotDorvaF final : public CExpansionSlot {
 public:
  CSlotDorvaF(CModbus& m, int g, uint16_t n, uint16_t max) : CExpansionSlot(m, g, n, max) { SetGroupChannels(4, 4); }
  void LoadRegisterMap() override {
    const ExpansionAddresses a = Table();
    NamesOnly(4, a.name);
    SetRole(kAORegisterBase, a.aoRegister);
    SetRole(kSlotServerName, a.serverName);
    PairA(a);
  }
};

class CSlotDorvaG final : public CExpansionSlot {
 public:
  CSlotDorvaG(CModbus& m, int g, uint16_t n, uint16_t max) : CExpansionSlot(m, g, n, max) {
    SetGroupChannels(0, 4);
    SetGroupChannels(1, 8);
    SetGroupChannels(4, 4);
  }
  void LoadRegisterMap() override {
    const ExpansionAddresses a = Table();
    NamesOnly(0, a.name);
    // Group 1's names follow group 0's four names (4 × 8 = 32 registers); group 0 has no on/off
    // texts, so group 1 starts at the on/off bases.
    SetGroupTexts(1, static_cast<uint16_t>(a.name + 32), a.on, a.off);
    // Outputs follow 12 named channels (96 registers) and 8 on/off channels (64 registers).
    SetGroupTexts(4, static_cast<uint16_t>(a.name + 96), static_cast<uint16_t>(a.on + 64),
                  static_cast<uint16_t>(a.off + 64));
    SetRole(kAORegisterBase, a.aoRegister);
    SetRole(kSlotServerName, a.serverName);
    PairA(a);
    SetRole(kPairALimit, 4);
  }
};

// DorvaH and DorvaK: names and server name only.
class CSlotDorvaH : public CExpansionSlot {
 public:
  CSlotDorvaH(CModbus& m, int g, uint16_t n, uint16_t max, uint16_t channels = 6) : CExpansionSlot(m, g, n, max) {
    SetGroupChannels(0, channels);
  }
  void LoadRegisterMap() override {
    const ExpansionAddresses a = Table();
    NamesOnly(0, a.name);
    SetRole(kSlotServerName, a.serverName);
  }
};

class CSlotDorvaK final : public CSlotDorvaH {
 public:
  CSlotDorvaK(CModbus& m, int g, uint16_t n, uint16_t max) : CSlotDorvaH(m, g, n, max, 8) {}
};

class CSlotSerial final : public CExpansionSlot {
 public:
  // Text layout 0: consecutive channels are one register apart, each read still fetching 8
  // registers.
  CSlotSerial(CModbus& m, int g, uint16_t n, uint16_t max) : CExpansionSlot(m, g, n, max, 0) {
    SetGroupChannels(4, 32);
    // The single-register role is fixed, not taken from the slot table, so it is set here rather
    // than in LoadRegisterMap.
    SetRole(kSingleRegisterBase, 0x8120);
  }
  void LoadRegisterMap() override { NamesOnly(4, Table().name); }
};

// The expansion classes: module code of the device's scan, product id of the
// host's list.
using SlotMaker = std::unique_ptr<CSlot> (*)(CModbus&, int, uint16_t, uint16_t);
template <class Slot>
std::unique_ptr<CSlot> Make(CModbus& m, int g, uint16_t n, uint16_t max) {
  return std::make_unique<Slot>(m, g, n, max);
}

struct ExpansionClass {
  uint16_t code;
  uint16_t productId;
  SlotMaker make;
};

// A scan looks rows up by module code, the host list by product id; a value in neither gives no
// slot.
constexpr ExpansionClass kExpansionClasses[] = {
    {0, 0xD535, Make<CSlotDorvaA>}, {1, 0xD536, Make<CSlotDorvaB>}, {2, 0xD537, Make<CSlotDorvaC>},
    {3, 0xD538, Make<CSlotDorvaD>}, {4, 0xD539, Make<CSlotDorvaE>}, {5, 0xD53A, Make<CSlotDorvaF>},
    {6, 0xD53B, Make<CSlotDorvaG>}, {7, 0xD53C, Make<CSlotDorvaH>}, {8, 0xD53D, Make<CSlotDorvaK>},
    {98, kSerialModuleId, Make<CSlotSerial>},
};

std::unique_ptr<CSlot> MakeLoaded(const ExpansionClass* row, CModbus& modbus, int groupCount, uint16_t slotNo,
                                  uint16_t maxChannels) {
  // The null result is stored in the slot list anyway, and CheckedSlot rejects that position
  // later.
  if (row == nullptr || slotNo < 1 || slotNo > kMaxExpansionSlots) return nullptr;
  std::unique_ptr<CSlot> slot = row->make(modbus, groupCount, slotNo, maxChannels);
  // The map is loaded after construction because a virtual call inside the CSlot constructor would
  // not reach the subclass.
  slot->LoadRegisterMap();
  return slot;
}

}  // namespace

// ---- CSlot ----

CSlot::CSlot(CModbus& modbus, int groupCount, uint16_t slotNo, int16_t textLayout, uint16_t maxChannels)
    : m_nGroupCount(std::clamp(groupCount, 0, kMaxSlotGroups)),
      m_nTextLayout(textLayout),
      m_wSlotNo(slotNo),
      m_wMaxChannels(maxChannels),
      m_modbus(modbus) {
  // Every role starts unset, so operations on a role a slot never sets raise or return empty
  // results.
  std::fill(std::begin(m_wRole), std::end(m_wRole), kNoRegister);
}

CSlot::~CSlot() = default;

void CSlot::SetGroupChannels(int g, uint16_t channels) {
  // Groups at or past this slot's group count are ignored; the total is recomputed over every
  // counted group each time.
  if (g < 0 || g >= m_nGroupCount) return;
  m_groups[g].channels = channels;
  m_wTotalChannels = 0;
  for (int i = 0; i < m_nGroupCount; ++i) m_wTotalChannels = static_cast<uint16_t>(m_wTotalChannels + m_groups[i].channels);
}

void CSlot::SetGroupTexts(int g, uint16_t name, uint16_t on, uint16_t off) {
  if (g < 0 || g >= m_nGroupCount) return;
  m_groups[g].name = name;
  m_groups[g].on = on;
  m_groups[g].off = off;
}

uint16_t CSlot::ReadRegister(uint8_t type, uint16_t address) {
  uint16_t value = 0;
  m_modbus.ReadRegs(type, Wire(address), 1, &value, false);
  return value;
}

void CSlot::ReadTextRegisters(uint16_t address, uint16_t registers, uint8_t* out) {
  m_modbus.ReadRegs(kReadHolding, Wire(address), registers, out, true);
}

void CSlot::WriteCoilRun(SlotRole base, uint8_t channel, uint8_t count, const uint8_t* bits) {
  // A slot without this role has no coil to switch: 0xFFFF + channel would
  // land on an unrelated coil.
  if (m_wRole[base] == kNoRegister) Raise(DEV_FUNCTION_NOT_SUPPORT);
  // The slot coil is one fixed address that ignores channel; DO and pulse coils add the channel,
  // e.g. slot 2 DO channel 3 is 0x0213, sent as 0x0214.
  const uint32_t address = base == kSlotCoil ? m_wRole[base] : m_wRole[base] + channel;
  m_modbus.WriteCoils(Wire(address), count, bits);
}

void CSlot::SetDOValue(uint8_t channel, uint8_t count, const uint8_t* bits) {
  WriteCoilRun(kDOCoilBase, channel, count, bits);
}

void CSlot::SetPulseValue(uint8_t channel, uint8_t count, const uint8_t* bits) {
  WriteCoilRun(kPulseCoilBase, channel, count, bits);
}

void CSlot::SetSlotCoil(uint8_t channel, uint8_t count, const uint8_t* bits) {
  WriteCoilRun(kSlotCoil, channel, count, bits);
}

void CSlot::WriteThousandths(uint16_t address, uint8_t count, const double* values) {
  // count is 8-bit, so at most 255 values, i.e. 510 words, which fits the buffer.
  if (count == 0) Raise(DEV_ILLEGAL_DATA_VALUE);
  uint16_t words[2 * 255];
  for (int i = 0; i < count; ++i) {
    // Each value goes out as a 32-bit number, high word first.
    const auto raw = static_cast<uint32_t>(ToThousandths(values[i]));
    words[2 * i] = static_cast<uint16_t>(raw >> 16);
    words[2 * i + 1] = static_cast<uint16_t>(raw);
  }
  m_modbus.WriteRegs(Wire(address), static_cast<uint16_t>(2 * count), words);
}

void CSlot::SetAOValues(uint8_t channel, uint8_t count, const double* values) {
  if (m_wRole[kAORegisterBase] == kNoRegister) Raise(DEV_FUNCTION_NOT_SUPPORT);
  // Two registers per channel: channel 3 of slot 2 starts at 0x0310 + 6 = 0x0316.
  WriteThousandths(static_cast<uint16_t>(m_wRole[kAORegisterBase] + 2 * channel), count, values);
}

void CSlot::SetRegister(uint8_t channel, uint8_t, const uint16_t* word) {
  // Unlike the other writes, a missing single-register role raises DEV_FUNCTION_FAIL; the count
  // argument is ignored and exactly one word is written.
  if (m_wRole[kSingleRegisterBase] == kNoRegister) Raise(DEV_FUNCTION_FAIL);
  m_modbus.WriteReg(Wire(m_wRole[kSingleRegisterBase] + channel), *word);
}

void CSlot::SetFloatValues(uint8_t channel, uint8_t count, const double* values) {
  if (m_wRole[kFloatRegisterBase] == kNoRegister) Raise(DEV_FUNCTION_NOT_SUPPORT);
  if (count == 0) Raise(DEV_ILLEGAL_DATA_VALUE);
  uint16_t words[2 * 255];
  for (int i = 0; i < count; ++i) {
    const float single = static_cast<float>(values[i]);
    uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof(bits));
    // The halves in memory order: low half first.
    words[2 * i] = static_cast<uint16_t>(bits);
    words[2 * i + 1] = static_cast<uint16_t>(bits >> 16);
  }
  m_modbus.WriteRegs(Wire(m_wRole[kFloatRegisterBase] + 2 * channel), static_cast<uint16_t>(2 * count), words);
}

void CSlot::SetIRValue(uint8_t channel, uint16_t value) {
  // Channels 24 and up use a second base, counted from 24: channel 26 goes to that base + 2.
  const bool late = channel >= 24;
  const uint16_t base = m_wRole[late ? kIR24Base : kIRBase];
  if (base == kNoRegister) Raise(DEV_FUNCTION_NOT_SUPPORT);
  m_modbus.WriteRegs(Wire(base + (late ? channel - 24 : channel)), 1, &value);
}

void CSlot::SetFloatIRValue(uint8_t channel, double value) {
  // Two registers per channel from the second base on: channel 30 goes to its base + 4.
  const bool late = channel >= 28;
  const uint16_t base = m_wRole[late ? kFloatIR28Base : kFloatIRBase];
  if (base == kNoRegister) Raise(DEV_FUNCTION_NOT_SUPPORT);
  WriteThousandths(static_cast<uint16_t>(base + 2 * (late ? channel - 28 : channel)), 1, &value);
}

void CSlot::GetServerName(char* buffer60) {
  if (m_wRole[kSlotServerName] == kNoRegister) {
    std::memset(buffer60, 0, kServerNameClearBytes);
    return;
  }
  uint8_t text[2 * kServerNameRegisters];
  // All 30 registers (60 bytes) are copied unchanged; no terminator is added.
  ReadTextRegisters(m_wRole[kSlotServerName], kServerNameRegisters, text);
  std::memcpy(buffer60, text, sizeof(text));
  if (std::memcmp(buffer60, kBlankName, sizeof(kBlankName)) == 0) std::memset(buffer60, 0, kServerNameClearBytes);
}

void CSlot::GetScaleUnitName(uint16_t channel, char* buffer16) {
  // The channel's index within its group, among the first nine groups.
  constexpr int kUnitGroups = 9;
  // Finds the channel's index g within its group and the channel total of the first nine groups.
  // With groups of 4, 8 and 4, channel 6 gives g = 2 and a total of 16; a channel past every group
  // keeps g = 0.
  const int groups = std::min(kUnitGroups, m_nGroupCount);
  int g = 0;
  int start = 0;
  int nineTotal = 0;
  bool found = false;
  for (int i = 0; i < groups; ++i) {
    const int n = m_groups[i].channels;
    if (!found && channel < start + n) {
      g = channel - start;
      found = true;
    }
    start += n;
    nineTotal += n;
  }
  std::memset(buffer16, 0, kTextBytes);
  const uint16_t enableA = m_wRole[kUnitEnableA];
  const uint16_t enableB = m_wRole[kUnitEnableB];
  // With pair B present, channels below kPairALimit use pair A and the rest pair B; otherwise pair
  // A covers the first nine groups' channels.
  const int limit = enableB != kNoRegister ? m_wRole[kPairALimit] : nineTotal;
  uint16_t textAddress = 0;
  if (enableA != kNoRegister && channel < limit) {
    bool enabled;
    // The main unit has one holding register per index; an expansion slot has one input-register
    // bitmap in which bit g enables index g, so indexes from 16 up read as disabled.
    if (m_wSlotNo == 0) {
      enabled = ReadRegister(kReadHolding, static_cast<uint16_t>(enableA + g)) != 0;
    } else {
      const uint16_t bitmap = ReadRegister(kReadInput, enableA);
      enabled = g < 16 && (bitmap >> g & 1) != 0;
    }
    if (!enabled) return;
    // Unit texts lie one register apart in layout 0 and eight apart otherwise.
    textAddress = static_cast<uint16_t>(m_wRole[kUnitTextA] + (m_nTextLayout == 0 ? g : kTextRegisters * g));
  } else if (enableB != kNoRegister && channel >= limit) {
    if (ReadRegister(kReadHolding, static_cast<uint16_t>(enableB + g)) == 0) return;
    textAddress = static_cast<uint16_t>(m_wRole[kUnitTextB] + g);
  } else {
    return;
  }
  ReadTextRegisters(textAddress, kTextRegisters, reinterpret_cast<uint8_t*>(buffer16));
  // A text whose first byte is zero is returned as 16 zero bytes.
  if (buffer16[0] == 0) std::memset(buffer16, 0, kTextBytes);
}

void CSlot::GetAliasText(TextKind kind, uint16_t first, uint16_t count, char* rows) {
  // first must lie inside the slot and count is clipped: with 16 channels, first 12 and count 10,
  // 4 rows are read.
  if (first >= m_wTotalChannels) Raise(DEV_CHANNEL_OUT_OF_RANGE);
  count = static_cast<uint16_t>(std::min<int>(count, m_wTotalChannels - first));
  const int end = first + count;
  // The staging buffer starts zeroed, so groups or kinds without a base leave empty rows.
  std::vector<uint8_t> texts(static_cast<size_t>(count) * kTextBytes, 0);
  int start = 0;
  for (int g = 0; g < m_nGroupCount && start < end; ++g) {
    const SlotGroup& group = m_groups[g];
    if (group.channels == 0) continue;
    // Channels at or past the host's channels per slot have no row there.
    if (start >= m_wMaxChannels) return;
    // [from, to) is the part of the request inside this group; e.g. a request for channels 2..9
    // over groups of 4 and 8 gives 2..4, then 4..10 clipped to 4..9.
    const int from = std::max<int>(first, start);
    const int to = std::min<int>(end, start + group.channels);
    const uint16_t base = kind == TextKind::kName ? group.name : kind == TextKind::kOn ? group.on : group.off;
    if (from < to && base != kNoRegister) {
      if (m_nTextLayout == 0) {
        for (int c = from; c < to; ++c) {
          ReadTextRegisters(static_cast<uint16_t>(base + (c - start)), kTextRegisters,
                            &texts[static_cast<size_t>(c - first) * kTextBytes]);
        }
      } else {
        // A group of 16 channels read from its start takes two requests, of 10 and 6 channels (80
        // and 48 registers).
        for (int c = from; c < to; c += kTextRunChannels) {
          const int n = std::min(kTextRunChannels, to - c);
          ReadTextRegisters(static_cast<uint16_t>(base + kTextRegisters * (c - start)),
                            static_cast<uint16_t>(kTextRegisters * n), &texts[static_cast<size_t>(c - first) * kTextBytes]);
        }
      }
    }
    start += group.channels;
  }
  for (int k = 0; k < count; ++k) {
    // Rows are placed at their absolute channel index with stride DEV_ALIAS_ROW, so the host
    // buffer must hold first + count rows; only kTextBytes of each row are written.
    std::memcpy(rows + static_cast<size_t>(first + k) * DEV_ALIAS_ROW, &texts[static_cast<size_t>(k) * kTextBytes],
                kTextBytes);
  }
}

// ---- Main unit ----

CSlotMainUnit::CSlotMainUnit(CModbus& modbus, int groupCount, const SlotMainUnitMap& map, uint16_t maxChannels)
    : CSlot(modbus, groupCount, 0, 0, maxChannels) {
  // Every role and group is copied from the map; groups at or past the group count are dropped by
  // the setters.
  for (int r = 0; r < kSlotRoleCount; ++r) SetRole(static_cast<SlotRole>(r), map.roles[r]);
  for (int g = 0; g < kMaxSlotGroups; ++g) {
    SetGroupChannels(g, map.groups[g].channels);
    SetGroupTexts(g, map.groups[g].name, map.groups[g].on, map.groups[g].off);
  }
}

std::unique_ptr<CSlot> MakeExpansionSlotByCode(uint16_t code, CModbus& modbus, int groupCount, uint16_t slotNo,
                                               uint16_t maxChannels) {
  auto row = std::find_if(std::begin(kExpansionClasses), std::end(kExpansionClasses),
                          [&](const ExpansionClass& c) { return c.code == code; });
  return MakeLoaded(row == std::end(kExpansionClasses) ? nullptr : row, modbus, groupCount, slotNo, maxChannels);
}

std::unique_ptr<CSlot> MakeExpansionSlotById(uint16_t productId, CModbus& modbus, int groupCount, uint16_t slotNo,
                                             uint16_t maxChannels) {
  auto row = std::find_if(std::begin(kExpansionClasses), std::end(kExpansionClasses),
                          [&](const ExpansionClass& c) { return c.productId == productId; });
  return MakeLoaded(row == std::end(kExpansionClasses) ? nullptr : row, modbus, groupCount, slotNo, maxChannels);
}

// ---- CSlotModule ----

CSlotModule::CSlotModule(const ModelDescriptor& model, std::unique_ptr<CModbus> modbus, DEV_HOSTCONTEXT dwHandle,
                         const char* szIP, uint16_t wPort, uint32_t dwTimeOut, uint16_t value, uint8_t unitId)
    : CMODULE(model, std::move(modbus), dwHandle, szIP, wPort, dwTimeOut, value, unitId) {}

// The slots hold a reference to the Modbus client: they go first.
CSlotModule::~CSlotModule() { m_slots.clear(); }

int CSlotModule::GroupCount() const {
  const SlotVariant* variant = Model().slotVariant;
  // Without a slot variant, all kMaxSlotGroups groups are used.
  return variant != nullptr ? variant->groupCount : kMaxSlotGroups;
}

void CSlotModule::SetSlotCntAndMaxChannels(uint16_t slotCount, uint16_t maxChannels) {
  // Only the slot count is range-checked; the channel limit is stored as given.
  if (slotCount < 1 || slotCount > kMaxSlotCount) Raise(DEV_SLOT_OUT_OF_RANGE);
  m_wSlotCount = slotCount;
  m_wMaxChannels = maxChannels;
}

void CSlotModule::ResetToMainUnit() {
  // The old slots are dropped first, so a failure below leaves the list empty and CheckedSlot
  // rejects every slot.
  m_slots.clear();
  const SlotVariant* variant = Model().slotVariant;
  if (variant == nullptr || variant->mainUnit == nullptr) Raise(DEV_FUNCTION_FAIL);
  m_slots.push_back(std::make_unique<CSlotMainUnit>(Modbus(), GroupCount(), *variant->mainUnit, m_wMaxChannels));
}

void CSlotModule::ScanSlots() {
  if (m_wSlotCount < 1 || m_wSlotCount > kMaxSlotCount) Raise(DEV_SLOT_OUT_OF_RANGE);
  ResetToMainUnit();
  // A count of 1 means the main unit alone and needs no device read.
  if (m_wSlotCount == 1) return;
  const int expansions = m_wSlotCount - 1;
  uint16_t codes[kMaxExpansionSlots] = {};
  // The device reports one module code per expansion slot, in slot order.
  Modbus().ReadRegs(kReadInput, Wire(kSlotModuleCodes), static_cast<uint16_t>(expansions), codes, false);
  for (int n = 1; n <= expansions; ++n) {
    // Slot n takes code n − 1; an unknown code leaves a null entry at that position.
    m_slots.push_back(MakeExpansionSlotByCode(codes[n - 1], Modbus(), GroupCount(), static_cast<uint16_t>(n),
                                              m_wMaxChannels));
  }
}

void CSlotModule::BuildSlots(const uint16_t* ids) {
  ResetToMainUnit();
  // The count is not range-checked here; the loop stops at kMaxExpansionSlots whatever the count.
  if (m_wSlotCount <= 1) return;
  if (ids == nullptr) Raise(DEV_FUNCTION_FAIL);
  for (int n = 1; n < m_wSlotCount && n <= kMaxExpansionSlots; ++n) {
    m_slots.push_back(
        MakeExpansionSlotById(ids[n], Modbus(), GroupCount(), static_cast<uint16_t>(n), m_wMaxChannels));
  }
}

CSlot& CSlotModule::CheckedSlot(int slot) {
  // The slot must lie below the configured count, exist in the built list and be recognised, so
  // slots lost to unknown codes or ids raise too.
  if (slot < 0 || slot > 0xFF || slot >= m_wSlotCount || static_cast<size_t>(slot) >= m_slots.size() ||
      m_slots[static_cast<size_t>(slot)] == nullptr) {
    Raise(DEV_SLOT_OUT_OF_RANGE);
  }
  return *m_slots[static_cast<size_t>(slot)];
}

void CSlotModule::TriggerDataLogging(const char* szIP, uint16_t wPort, const char* name, uint16_t value) {
  // Block layout: byte 0 is 1, bytes 1–4 the IPv4 address in network order, 5–6 the port low byte
  // first, 7–16 the name, 17–18 the value low byte first.
  uint8_t block[2 * kDataLoggingRegisters] = {};
  block[0] = 1;
  in_addr address{};
  // An address that does not parse is sent as all ones.
  uint32_t networkOrder = 0xFFFFFFFF;
  // inet_aton returns nonzero on success, and s_addr is already in network order, so its bytes are
  // copied as they are.
  if (szIP != nullptr && ::inet_aton(szIP, &address) != 0) networkOrder = address.s_addr;
  std::memcpy(block + 1, &networkOrder, 4);
  block[5] = static_cast<uint8_t>(wPort);
  block[6] = static_cast<uint8_t>(wPort >> 8);
  // The name field holds 10 bytes; a longer name is cut, a shorter one ends
  // with zeros.
  if (name != nullptr) std::memcpy(block + 7, name, strnlen(name, kDataLoggingNameBytes));
  block[17] = static_cast<uint8_t>(value);
  block[18] = static_cast<uint8_t>(value >> 8);
  // The bytes go on the wire as they stand: the client sends each word high
  // byte first.
  uint16_t words[kDataLoggingRegisters];
  for (int i = 0; i < kDataLoggingRegisters; ++i) {
    // Packing each byte pair high byte first makes the wire bytes match the block byte for byte.
    words[i] = static_cast<uint16_t>(block[2 * i] << 8 | block[2 * i + 1]);
  }
  Modbus().WriteRegs(Wire(kDataLoggingTrigger), kDataLoggingRegisters, words);
}

std::shared_ptr<CMODULE> MakeSlotModule(const ModelDescriptor& model, std::unique_ptr<CModbus> modbus,
                                        DEV_HOSTCONTEXT dwHandle, const char* szIP, uint16_t wPort,
                                        uint32_t dwTimeOut, uint16_t value, uint8_t unitId) {
  // The factory a slot-variant descriptor uses for DEV_Create, so every connection it creates is a
  // CSlotModule.
  return std::make_shared<CSlotModule>(model, std::move(modbus), dwHandle, szIP, wPort, dwTimeOut, value, unitId);
}

}  // namespace corvel::plugin
