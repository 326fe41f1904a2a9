#include "MirraSlot.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "DevError.h"
#include "ModbusFrame.h"

namespace corvel::plugin::mirra {
namespace {

// Whole channel texts per read: a read stays within what standard devices
// and the gateway take (125 registers).
constexpr int kTextChannelsPerRead = kMaxReadRegisters / kTextRegisters;

uint16_t ReadInput(CModbus& modbus, uint16_t address) {
  uint16_t value = 0;
  modbus.ReadRegs(4, static_cast<uint16_t>(address + 1), 1, &value, false);
  return value;
}

template <class T>
std::unique_ptr<CSlot> Make() {
  return std::make_unique<T>();
}

struct ModuleClass {
  uint16_t id;
  std::unique_ptr<CSlot> (*make)();
};

// clang-format off
constexpr ModuleClass kModuleClasses[] = {
    // DI: A, B, L, M, E, F (4 channels); G, H (16); J, K (8)
    {0x80C6, Make<CDISlotA>}, {0x80C7, Make<CDISlotA>}, {0x80C8, Make<CDISlotA>}, {0x80C9, Make<CDISlotA>},
    {0x80CA, Make<CDISlotA>}, {0x80CB, Make<CDISlotA>}, {0x80CC, Make<CDISlotG>}, {0x80CD, Make<CDISlotG>},
    {0x80CE, Make<CDISlotJ>}, {0x80CF, Make<CDISlotJ>},
    // DO: A, B (2); C, Q, E, F, G, H, J (4); K, L (16); M, N (8); P (8, no image place)
    {0xA0C6, Make<CDOSlotA>}, {0xA0C7, Make<CDOSlotA>}, {0xA0C8, Make<CDOSlotC>}, {0xA0C9, Make<CDOSlotC>},
    {0xA0CA, Make<CDOSlotC>}, {0xA0CB, Make<CDOSlotC>}, {0xA0CC, Make<CDOSlotC>}, {0xA0CD, Make<CDOSlotC>},
    {0xA0CE, Make<CDOSlotC>}, {0xA0CF, Make<CDOSlotK>}, {0xA0D6, Make<CDOSlotK>}, {0xA0D7, Make<CDOSlotM>},
    {0xA0D8, Make<CDOSlotM>}, {0xA0D9, Make<CDOSlotP>},
    // AI: A to K (4); L, M (8)
    {0xB0C6, Make<CAISlotA>}, {0xB0C7, Make<CAISlotA>}, {0xB0C8, Make<CAISlotA>}, {0xB0C9, Make<CAISlotA>},
    {0xB0CA, Make<CAISlotA>}, {0xB0CB, Make<CAISlotA>}, {0xB0CC, Make<CAISlotA>}, {0xB0CD, Make<CAISlotA>},
    {0xB0CE, Make<CAISlotA>}, {0xB0CF, Make<CAISlotA>}, {0xB0D6, Make<CAISlotL>}, {0xB0D7, Make<CAISlotL>},
    // AO: A to G
    {0xC0C6, Make<CAOSlotA>}, {0xC0C7, Make<CAOSlotB>}, {0xC0C8, Make<CAOSlotC>}, {0xC0C9, Make<CAOSlotD>},
    {0xC0CA, Make<CAOSlotE>}, {0xC0CB, Make<CAOSlotF>}, {0xC0CC, Make<CAOSlotG>},
    // counters, RTD, thermocouple
    {0xE0C6, Make<CCntSlotA>}, {0xE0C7, Make<CCntSlotA>}, {0xF0C6, Make<CRTDSlotA>}, {0xF0C7, Make<CTCSlotA>},
};
// clang-format on

}  // namespace

// ---- CSlot ----

void CSlot::SetDOValues(int, int, const uint8_t*) { Raise(DEV_FUNCTION_NOT_SUPPORT); }
void CSlot::SetAOValues(int, int, const double*) { Raise(DEV_FUNCTION_NOT_SUPPORT); }
void CSlot::Init() { Raise(DEV_FUNCTION_NOT_SUPPORT); }

void CSlot::InitDigitalTexts() {
  m_wNameBase = TextWindow();
  m_wOnBase = static_cast<uint16_t>(m_wNameBase + kTextRegisters * m_bytChannels);
  m_wOffBase = static_cast<uint16_t>(m_wNameBase + 2 * kTextRegisters * m_bytChannels);
}

void CSlot::InitAnalogTexts() {
  m_wNameBase = TextWindow();
  m_wOnBase = 0;
  m_wOffBase = 0;
}

void CSlot::CheckChannels(int first, int count) const {
  if (first < 0 || count < 1 || first + count > m_bytChannels) Raise(DEV_CHANNEL_OUT_OF_RANGE);
}

uint16_t CSlot::KnownOffset() {
  if (m_wOffset == kOffsetUnknown) {
    const uint16_t address = static_cast<uint16_t>(kOffsetRegisterBase + kOffsetRegisterStep * m_bytSlot);
    uint16_t value = 0;
    Modbus().ReadRegs(3, static_cast<uint16_t>(address + 1), 1, &value, false);
    m_wOffset = value;
  }
  return m_wOffset;
}

uint16_t CSlot::ChannelAddress(int first, int count) {
  const int address = KnownOffset() + first;
  if (address + count > 0x10000) Raise(DEV_ILLEGAL_DATA_ADDRESS);
  return static_cast<uint16_t>(address);
}

void CSlot::ReadTexts(uint16_t base, uint16_t first, uint16_t count, char* rows) {
  if (base == 0) Raise(DEV_FUNCTION_NOT_SUPPORT);
  if (count == 0 || first >= m_bytChannels) Raise(DEV_CHANNEL_OUT_OF_RANGE);
  const int n = std::min<int>(count, m_bytChannels - first);
  std::vector<uint8_t> texts(static_cast<size_t>(n) * 2 * kTextRegisters);
  for (int done = 0; done < n;) {
    const int part = std::min(kTextChannelsPerRead, n - done);
    const uint16_t address = static_cast<uint16_t>(base + kTextRegisters * (first + done));
    Modbus().ReadRegs(3, static_cast<uint16_t>(address + 1), static_cast<uint16_t>(kTextRegisters * part),
                      &texts[static_cast<size_t>(done) * 2 * kTextRegisters], true);
    done += part;
  }
  // Channel first + i into row first + i; the 17th byte of a row stays the caller's.
  for (int i = 0; i < n; ++i) {
    std::memcpy(rows + static_cast<size_t>(first + i) * DEV_ALIAS_ROW, &texts[static_cast<size_t>(i) * 16], 16);
  }
}

// ---- Outputs ----

void CDOSlot::SetDOValues(int first, int count, const uint8_t* bits) {
  CheckChannels(first, count);
  const uint16_t address = ChannelAddress(first, count);
  Modbus().WriteCoils(static_cast<uint16_t>(address + 1), static_cast<uint16_t>(count), bits);
}

uint16_t CAOSlot::RawOf(double v) const {
  double raw;
  if (m_scale.liveZero == 0) {
    raw = v < 0 ? v / m_scale.engLow * m_scale.rawLow : v / m_scale.engHigh * m_scale.rawHigh;
  } else {
    raw = (v - m_scale.liveZero) / (m_scale.engHigh - m_scale.engLow) * m_scale.rawHigh;
  }
  return static_cast<uint16_t>(static_cast<int32_t>(std::trunc(raw)));
}

void CAOSlot::SetAOValues(int first, int count, const double* values) {
  CheckChannels(first, count);
  std::vector<uint16_t> words(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The negated test refuses NaN as well.
    if (!(values[i] >= m_scale.engLow && values[i] <= m_scale.engHigh)) Raise(DEV_OUTPUT_VALUE_OUT_OF_RANGE);
    words[static_cast<size_t>(i)] = RawOf(values[i]);
  }
  const uint16_t address = ChannelAddress(first, count);
  Modbus().WriteRegs(static_cast<uint16_t>(address + 1), static_cast<uint16_t>(count), words.data());
}

// ---- The connection's modules ----

std::unique_ptr<CSlot> MakeSlot(uint16_t moduleId) {
  for (const ModuleClass& c : kModuleClasses) {
    if (c.id == moduleId) return c.make();
  }
  return nullptr;
}

MirraState& StateOf(CMODULE& module) {
  if (module.State() == nullptr) module.SetState(std::make_unique<MirraState>());
  return static_cast<MirraState&>(*module.State());
}

void ScanModules(CMODULE& module, int* slotCount) {
  *slotCount = 0;
  MirraState& state = StateOf(module);
  CModbus& modbus = module.Modbus();

  ReadInput(modbus, kScanFirstRegister);
  const uint16_t count = ReadInput(modbus, kModuleCountRegister);
  // The controller has 16 slots; a count outside 1..16 is not a module list
  // to read (and 0 would be a read of no registers).
  if (count == 0 || count > kMaxSlots) Raise(DEV_SLOT_OUT_OF_RANGE);
  *slotCount = count;
  for (uint16_t address : kScanFurtherRegisters) ReadInput(modbus, address);
  uint16_t ids[kMaxSlots] = {};
  modbus.ReadRegs(4, static_cast<uint16_t>(kModuleIdRegister + 1), count, ids, false);
  const uint16_t mode = ReadInput(modbus, kAddressingModeRegister);

  // Every read done: the new modules replace the old ones. Until here a
  // failed read leaves the last scan whole, its count with its slots.
  state.moduleCount = count;
  std::memcpy(state.moduleIds, ids, sizeof(ids));
  state.addressingMode = mode;
  state.slots.clear();
  // Packed mode: one running sum per image, each module placed at its sum.
  int sums[5] = {};
  for (int n = 1; n <= count; ++n) {
    std::unique_ptr<CSlot> slot = MakeSlot(ids[n - 1]);
    // A module the plug-in cannot address ends the scan as a counter does.
    if (!slot) Raise(DEV_FUNCTION_NOT_SUPPORT);
    uint16_t offset;
    if (state.addressingMode == 0) {
      offset = static_cast<uint16_t>(0x200 * (n - 1));
    } else if (slot->Image() != IoImage::kNone) {
      int& sum = sums[static_cast<int>(slot->Image())];
      offset = static_cast<uint16_t>(sum);
      sum += slot->Channels();
    } else {
      offset = n == 1 ? 0 : kOffsetUnknown;
    }
    slot->Place(&modbus, static_cast<uint8_t>(n), offset);
    slot->Init();
    state.slots.push_back(std::move(slot));
  }
}

CSlot& SlotOf(CMODULE& module, int slot) {
  MirraState& state = StateOf(module);
  const int n = slot & 0xFF;
  if (n == 0 || n > state.moduleCount || n > static_cast<int>(state.slots.size())) Raise(DEV_SLOT_OUT_OF_RANGE);
  return *state.slots[static_cast<size_t>(n - 1)];
}

void SlotAliasText(CMODULE& module, TextKind kind, int slot, uint16_t first, uint16_t count, char* rows) {
  CSlot& s = SlotOf(module, slot);
  switch (kind) {
    case TextKind::kName:
      s.GetAliasName(first, count, rows);
      break;
    case TextKind::kOn:
      s.GetAliasLogicOn(first, count, rows);
      break;
    case TextKind::kOff:
      s.GetAliasLogicOff(first, count, rows);
      break;
  }
}

}  // namespace corvel::plugin::mirra
