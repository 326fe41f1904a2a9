#pragma once

// The slot-variant plug-ins: a cellular unit whose own I/O is slot 0 and
// which carries up to 10 expansion slots. Each connection keeps one CSlot per
// occupied slot; a CSlot knows the registers of its slot (channel texts, unit
// texts, server name, outputs) and the slot-addressed exports hand their
// call to it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cmodule.h"

namespace corvel::plugin {

constexpr int kMaxSlotGroups = 11;      // channel groups a slot can have
constexpr int kMaxExpansionSlots = 10;  // slots 1..10
constexpr int kMaxSlotCount = 1 + kMaxExpansionSlots;
constexpr uint16_t kSerialModuleId = 0xE500;

// The unit's own registers (no other register map exists; channel registers
// live in the slot objects).
constexpr uint16_t kSlotModuleCodes = 0x302A;  // one input register per expansion slot
constexpr uint16_t kDataLoggingTrigger = 0x4BD2;
constexpr int kDataLoggingRegisters = 10;
constexpr int kDataLoggingNameBytes = 10;

// Error of the S-Ch and IR blocks for a value of the wrong type.
constexpr int kWrongVariantType = 1006;

// The role addresses of a slot, in their stored order (0xFFFF = none).
enum SlotRole : uint8_t {
  kUnitTextA,
  kUnitEnableA,
  kSlotServerName,
  kUnitTextB,
  kUnitEnableB,
  kPairALimit,  // a count: the leading channels whose unit texts come from pair A
  kDOCoilBase,
  kPulseCoilBase,
  kAORegisterBase,  // 2 registers per channel
  kSlotCoil,
  kFloatRegisterBase,  // 2 registers per channel
  kSingleRegisterBase,
  kIRBase,         // channels 0-23
  kFloatIRBase,    // channels 0-27, 2 registers per channel
  kIR24Base,       // channels 24 and up
  kFloatIR28Base,  // channels 28 and up
  kSlotRoleCount
};

// One channel group of a slot: its channel count and the bases of its names,
// on-texts and off-texts (0xFFFF = none).
struct SlotGroup {
  uint16_t channels = 0;
  uint16_t name = kNoRegister;
  uint16_t on = kNoRegister;
  uint16_t off = kNoRegister;
};

// The whole register map of a main unit (slot 0).
struct SlotMainUnitMap {
  uint16_t roles[kSlotRoleCount];
  SlotGroup groups[kMaxSlotGroups];
};

// What a slot-variant model adds to its ModelDescriptor.
struct SlotVariant {
  uint8_t groupCount;  // channel groups per slot (PardoB 11, PardoA 9)
  const SlotMainUnitMap* mainUnit;
};

class CSlot {
 public:
  // textLayout 0: one register per channel text; 1: 8 registers per channel.
  CSlot(CModbus& modbus, int groupCount, uint16_t slotNo, int16_t textLayout, uint16_t maxChannels);
  virtual ~CSlot();
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // Sets the slot's addresses from the expansion-slot table.
  virtual void LoadRegisterMap() = 0;

  // Writes; channel and count are 8-bit as the device takes them. A role the
  // slot does not have refuses the write (4007; 6001 for the single
  // register) before anything is sent.
  void SetDOValue(uint8_t channel, uint8_t count, const uint8_t* bits);
  void SetPulseValue(uint8_t channel, uint8_t count, const uint8_t* bits);
  void SetSlotCoil(uint8_t channel, uint8_t count, const uint8_t* bits);
  void SetAOValues(uint8_t channel, uint8_t count, const double* values);
  void SetRegister(uint8_t channel, uint8_t count, const uint16_t* word);
  void SetFloatValues(uint8_t channel, uint8_t count, const double* values);
  void SetIRValue(uint8_t channel, uint16_t value);
  void SetFloatIRValue(uint8_t channel, double value);

  // Reads.
  void GetServerName(char* buffer60);
  void GetScaleUnitName(uint16_t channel, char* buffer16);
  // Rows of DEV_ALIAS_ROW bytes, row first + k for channel first + k.
  void GetAliasText(TextKind kind, uint16_t first, uint16_t count, char* rows);

  uint16_t SlotNo() const { return m_wSlotNo; }
  uint16_t TotalChannels() const { return m_wTotalChannels; }
  uint16_t Role(SlotRole role) const { return m_wRole[role]; }
  const SlotGroup& Group(int g) const { return m_groups[g]; }

 protected:
  void SetRole(SlotRole role, uint16_t value) { m_wRole[role] = value; }
  // Channel counts, set by the constructors; the total follows.
  void SetGroupChannels(int g, uint16_t channels);
  void SetGroupTexts(int g, uint16_t name, uint16_t on, uint16_t off);

 private:
  void WriteCoilRun(SlotRole base, uint8_t channel, uint8_t count, const uint8_t* bits);
  void WriteThousandths(uint16_t address, uint8_t count, const double* values);
  void ReadTextRegisters(uint16_t address, uint16_t registers, uint8_t* out);
  uint16_t ReadRegister(uint8_t type, uint16_t address);

  uint16_t m_wRole[kSlotRoleCount];
  SlotGroup m_groups[kMaxSlotGroups];
  uint16_t m_wTotalChannels = 0;
  int m_nGroupCount;
  int16_t m_nTextLayout;
  uint16_t m_wSlotNo;
  uint16_t m_wMaxChannels;
  CModbus& m_modbus;
};

// Slot 0: the unit's own I/O, addresses from the model's map.
class CSlotMainUnit final : public CSlot {
 public:
  CSlotMainUnit(CModbus& modbus, int groupCount, const SlotMainUnitMap& map, uint16_t maxChannels);
  void LoadRegisterMap() override {}
};

// The expansion module class of a module code (from the device's scan) or a
// product id (from the host); null for one not in the table.
std::unique_ptr<CSlot> MakeExpansionSlotByCode(uint16_t code, CModbus& modbus, int groupCount, uint16_t slotNo,
                                               uint16_t maxChannels);
std::unique_ptr<CSlot> MakeExpansionSlotById(uint16_t productId, CModbus& modbus, int groupCount, uint16_t slotNo,
                                             uint16_t maxChannels);

// CMODULE of the slot variants.
class CSlotModule final : public CMODULE {
 public:
  CSlotModule(const ModelDescriptor& model, std::unique_ptr<CModbus> modbus, DEV_HOSTCONTEXT dwHandle,
              const char* szIP, uint16_t wPort, uint32_t dwTimeOut, uint16_t value, uint8_t unitId);
  ~CSlotModule() override;

  // Raises 4003 for a count the unit cannot have (0, or more than the unit
  // and 10 expansion slots).
  void SetSlotCntAndMaxChannels(uint16_t slotCount, uint16_t maxChannels);
  uint16_t SlotCount() const { return m_wSlotCount; }

  // Rebuilds the slots from the module codes the device reports.
  void ScanSlots();
  // Rebuilds the slots from the host's product ids; ids[0] is the unit's own
  // and not looked at; ids holds at least min(slot count, 11) entries.
  void BuildSlots(const uint16_t* ids);

  // The slot object of an occupied slot below the slot count, else 4003.
  CSlot& CheckedSlot(int slot);

  void TriggerDataLogging(const char* szIP, uint16_t wPort, const char* name, uint16_t value);

 private:
  void ResetToMainUnit();
  int GroupCount() const;

  std::vector<std::unique_ptr<CSlot>> m_slots;  // position = slot number; null = empty
  uint16_t m_wSlotCount = 4;
  uint16_t m_wMaxChannels = 0;
};

// ModelDescriptor::makeModule of the slot variants.
std::shared_ptr<CMODULE> MakeSlotModule(const ModelDescriptor& model, std::unique_ptr<CModbus> modbus,
                                        DEV_HOSTCONTEXT dwHandle, const char* szIP, uint16_t wPort,
                                        uint32_t dwTimeOut, uint16_t value, uint8_t unitId);

// The twelve tag blocks from id 1000 on and the 25 channel-type rows, the
// same in both slot variants.
extern const TAGFUNC kSlotSystemFunctions[12];
extern const DEV_CHTYPEINFO kSlotChTypes[25];

}  // namespace corvel::plugin
