/*
 * Carries out the channel-level operations of one connection by turning the model's register map
 * into CModbus calls, adding 1 to each 0-based map address. GetAliasText takes its behaviour from
 * the model's text layout, which RulesOf turns into flags. Settings without a register (clock,
 * heartbeat unit, time zone, unit texts) yield a default value instead of an error.
 */
#include "ciofunc.h"

#include <cstring>
#include <span>
#include <vector>

#include "DevError.h"
#include "DebugSwitch.h"
#include "Trace.h"

namespace corvel::plugin {
namespace {

// Looked up once per GetAliasText call from the model's text layout.
struct LayoutRules {
  bool strictSide;              // only flags 0 (inputs) and 1 (outputs)
  bool emptyCountOk;            // a count of 0 reads nothing and succeeds
  bool missingBaseUnsupported;  // a kind without base is 4007, not empty rows
  bool oneRequest;              // the whole range in one read
  bool keepPartialRows;         // rows read before a failure reach the caller
};

// Only kBlockRead reads all texts in one request from the first channel's address. Only
// kChannelTables rejects sides other than 0 and 1, accepts a count of 0 and passes on rows read
// before a failure.
constexpr LayoutRules RulesOf(TextLayout layout) {
  switch (layout) {
    case TextLayout::kGroups:
      return {false, false, false, false, false};
    case TextLayout::kChannelTables:
      return {true, true, false, false, true};
    case TextLayout::kBlockRead:
      return {false, false, true, true, false};
    case TextLayout::kPerChannel:
      return {false, false, true, false, false};
  }
  return {};
}

// Compared including its terminator, so only an exact match clears the name.
constexpr char kBlankName[10] = {'D', 'A', 'C', '-', 'B', 'l', 'a', 'n', 'k', '\0'};

}  // namespace

CIOFUNC::CIOFUNC(const ModelDescriptor& model, std::unique_ptr<CModbus> modbus)
    : m_model(model), m_pModbus(std::move(modbus)) {}

CIOFUNC::~CIOFUNC() = default;

bool CIOFUNC::IsConnected() const { return m_pModbus->Socket().IsConnected(); }

void CIOFUNC::Connect() { m_pModbus->Socket().OpenSockets(); }

void CIOFUNC::Disconnect() {
  m_pModbus->Socket().SetConnected(false);
  m_pModbus->Socket().CloseSockets();
}

// Text reads keep the bytes in wire order (text = true). A trace line is written only when the
// model has a trace name and the switch is on.
void CIOFUNC::ReadText(uint16_t address, uint16_t registers, uint8_t* out) {
  if (m_model.traceName != nullptr && TraceSwitchOn()) {
    Trace("%s: read %u text registers at 0x%04X", m_model.traceName, registers, address);
  }
  m_pModbus->ReadRegs(3, static_cast<uint16_t>(address + 1), registers, out, true);
}

void CIOFUNC::GetAliasText(TextKind kind, int side, uint16_t first, uint16_t count, char* rows) {
  const TextMap& map = m_model.texts;
  const LayoutRules rules = RulesOf(map.layout);
  if (rules.strictSide && side != 0 && side != 1) Raise(DEV_CHANNEL_OUT_OF_RANGE);
  const bool outputs = side != 0;
  const int sideChannels = outputs ? m_model.OutputCount() : m_model.InputCount();
  // Outputs come in the host's overall numbering (inputs first).
  const uint16_t c = outputs ? static_cast<uint16_t>(first - m_model.InputCount()) : first;
  if (count == 0) {
    if (rules.emptyCountOk) return;
    Raise(DEV_CHANNEL_OUT_OF_RANGE);
  }
  // The range must fit in the side; with 4 outputs and c = 2, count may be at most 2.
  if (c + count > sideChannels) Raise(DEV_CHANNEL_OUT_OF_RANGE);

  // The text address of each requested channel; 0 where its group has none.
  std::span<const TextGroup> groups = outputs ? std::span<const TextGroup>(&map.outputs, 1) : map.inputs;
  std::vector<uint16_t> address(count, 0);
  for (int k = 0; k < count; ++k) {
    int index = c + k;
    // Each group has its own base, and index is reduced by each group's size until it falls in
    // one. With input groups of 4 and 4, index 5 becomes index 1 of the second group.
    for (const TextGroup& group : groups) {
      if (index < group.channels) {
        uint16_t base = group.Base(kind);
        if (base == 0 && rules.missingBaseUnsupported) Raise(DEV_FUNCTION_NOT_SUPPORT);
        // Base 0 means the group has no text of this kind. Its channels keep address 0 and are
        // skipped by the reads below.
        if (base != 0) address[k] = static_cast<uint16_t>(base + map.step * index);
        break;
      }
      index -= group.channels;
    }
  }

  // Channels without texts come back as empty rows.
  std::vector<uint8_t> texts(static_cast<size_t>(count) * kTextBytes, 0);
  auto copyRows = [&](int n) {
    // Rows go to their channel's position, not the request position, so rows must have room for c
    // + count rows.
    for (int k = 0; k < n; ++k) std::memcpy(rows + (c + k) * DEV_ALIAS_ROW, &texts[k * kTextBytes], kTextBytes);
  };
  int done = 0;
  try {
    if (rules.oneRequest) {
      // One read of 8 * count registers. A count whose 8 * count exceeds the read limit is refused
      // by CModbus.
      ReadText(address[0], static_cast<uint16_t>(8 * count), texts.data());
      done = count;
    } else {
      for (; done < count; ++done) {
        if (address[done] != 0) ReadText(address[done], 8, &texts[done * kTextBytes]);
      }
    }
  } catch (const DevError&) {
    // done counts the texts read before the one that failed, so only those rows are written before
    // the error goes on.
    if (rules.keepPartialRows) copyRows(done);
    throw;
  }
  copyRows(count);
}

void CIOFUNC::GetSystemTime(uint16_t* sixWords) {
  if (m_model.clockAddress == 0) {
    std::memset(sixWords, 0, 6 * sizeof(uint16_t));
    return;
  }
  // Six holding registers, turned into host-order words.
  m_pModbus->ReadRegs(3, static_cast<uint16_t>(m_model.clockAddress + 1), 6, sixWords, false);
}

void CIOFUNC::GetServerName(char* buffer60) {
  uint16_t address = m_model.serverNameAddress;
  uint16_t registers = 30;
  if (const FirmwareServerName* fw = m_model.firmwareServerName) {
    // Firmware at or above the threshold uses the new name address and register count.
    bool newer = ReadFirmwareVersion(fw->versionRegister) >= fw->threshold;
    address = newer ? fw->newAddress : fw->oldAddress;
    registers = newer ? fw->newCount : fw->oldCount;
  }
  uint8_t text[60];
  m_pModbus->ReadRegs(3, static_cast<uint16_t>(address + 1), registers, text, true);
  // Copies 2 * registers bytes; any remaining bytes of buffer60 are left as the caller passed
  // them.
  std::memcpy(buffer60, text, 2u * registers);
  // A device without a name set reports this placeholder.
  if (std::memcmp(buffer60, kBlankName, sizeof(kBlankName)) == 0) std::memset(buffer60, 0, 60);
}

void CIOFUNC::GetHeartbeatTimeUnit(int16_t* unit) {
  *unit = 1;
  // kNoRegister marks a model without the setting; the unit then stays 1.
  if (m_model.heartTimeUnitAddress != kNoRegister) {
    *unit = static_cast<int16_t>(ReadHolding(m_model.heartTimeUnitAddress));
  }
}

void CIOFUNC::GetTimeZoneIndex(int16_t* index) {
  *index = 1;
  if (m_model.timeZoneAddress != kNoRegister) *index = static_cast<int16_t>(ReadHolding(m_model.timeZoneAddress));
}

void CIOFUNC::GetScaleUnitName(int channel, char* buffer16) {
  const UnitMap& units = m_model.units;
  // A unit text is read only when the model has a unit table (step non-zero) and the channel's
  // enable register is non-zero. A text whose first byte is 0 counts as none, and every miss
  // clears the 16 bytes.
  if (units.step != 0 && ReadHolding(static_cast<uint16_t>(units.enableBase + channel)) != 0) {
    ReadText(static_cast<uint16_t>(units.textBase + units.step * channel), 8, reinterpret_cast<uint8_t*>(buffer16));
    if (buffer16[0] != 0) return;
  }
  std::memset(buffer16, 0, kTextBytes);
}

void CIOFUNC::SetCreateTagOK() { WriteHolding(m_model.createTagOkAddress, 1); }

void CIOFUNC::SetDOValue(uint8_t channel, uint8_t value) {
  // Example: coil base 16 and channel 3 give coil 20 to CModbus, which sends address 19.
  m_pModbus->WriteCoil(static_cast<uint16_t>(m_model.doCoilBase + channel + 1), value);
}

void CIOFUNC::SetPulseValue(uint8_t channel, uint8_t value) {
  m_pModbus->WriteCoil(static_cast<uint16_t>(m_model.pulseCoilBase + channel + 1), value);
}

uint16_t CIOFUNC::ReadHolding(uint16_t address) {
  uint16_t value = 0;
  m_pModbus->ReadRegs(3, static_cast<uint16_t>(address + 1), 1, &value, false);
  return value;
}

uint32_t CIOFUNC::ReadFirmwareVersion(uint16_t address) {
  uint16_t words[2] = {};
  m_pModbus->ReadRegs(4, static_cast<uint16_t>(address + 1), 2, words, false);
  // The first register is the high half; words 0x0001 and 0x0002 give 0x00010002.
  return static_cast<uint32_t>(words[0]) << 16 | words[1];
}

void CIOFUNC::WriteHolding(uint16_t address, uint16_t value) {
  m_pModbus->WriteReg(static_cast<uint16_t>(address + 1), value);
}

void CIOFUNC::WriteHoldings(uint16_t address, uint16_t count, const uint16_t* words) {
  m_pModbus->WriteRegs(static_cast<uint16_t>(address + 1), count, words);
}

}  // namespace corvel::plugin
