#pragma once

// The expansion modules of the modular controller. CSlot is one module in
// one slot of the head unit: its channel count, where its channel 0 lies in
// its Modbus image, and where its channel texts lie. The kind classes add
// what a kind can do (DO modules switch coils, AO modules write scaled
// registers); the final classes only fix a module's channel count and, for
// analog outputs, its scaling.

#include <cstdint>
#include <memory>
#include <vector>

#include "ModelDescriptor.h"
#include "cmodule.h"
#include "modbus.h"

namespace corvel::plugin::mirra {

constexpr int kMaxSlots = 16;
constexpr uint16_t kOffsetUnknown = 0xFFFF;

// Register map of the head unit (protocol addresses).
constexpr uint16_t kScanFirstRegister = 0x6002;
constexpr uint16_t kModuleCountRegister = 0x6064;
constexpr uint16_t kScanFurtherRegisters[] = {0x6065, 0x6068};
constexpr uint16_t kModuleIdRegister = 0x606C;  // slot n at + n - 1
constexpr uint16_t kAddressingModeRegister = 0x6146;
constexpr uint16_t kTextWindowBase = 0x3000;  // slot n at + 0x200 x (n - 1)
constexpr uint16_t kTextWindowStep = 0x200;
constexpr uint16_t kOffsetRegisterBase = 0x1FE7;  // slot n at + 32 x n
constexpr uint16_t kOffsetRegisterStep = 32;
constexpr uint16_t kTextRegisters = 8;  // one channel text

// The Modbus image a module's channels occupy in the packed addressing mode.
enum class IoImage : uint8_t { kNone, kDiscreteInputs, kCoils, kHoldingRegisters, kInputRegisters };

class CSlot {
 public:
  explicit CSlot(uint8_t channels) : m_bytChannels(channels) {}
  virtual ~CSlot() = default;
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // Outputs from channel first on; the kinds without such outputs raise 4007.
  virtual void SetDOValues(int first, int count, const uint8_t* bits);
  virtual void SetAOValues(int first, int count, const double* values);
  // Sets the text bases from the slot number; raises 4007 for a module the
  // controller cannot describe (counters).
  virtual void Init();
  virtual IoImage Image() const { return IoImage::kNone; }

  // Channel texts into the caller's rows, channel c into row c.
  void GetAliasName(uint16_t first, uint16_t count, char* rows) { ReadTexts(m_wNameBase, first, count, rows); }
  void GetAliasLogicOn(uint16_t first, uint16_t count, char* rows) { ReadTexts(m_wOnBase, first, count, rows); }
  void GetAliasLogicOff(uint16_t first, uint16_t count, char* rows) { ReadTexts(m_wOffBase, first, count, rows); }

  void Place(CModbus* modbus, uint8_t slot, uint16_t offset) {
    m_pModbus = modbus;
    m_bytSlot = slot;
    m_wOffset = offset;
  }
  uint8_t Channels() const { return m_bytChannels; }
  uint8_t Slot() const { return m_bytSlot; }
  uint16_t Offset() const { return m_wOffset; }
  uint16_t NameBase() const { return m_wNameBase; }
  uint16_t OnBase() const { return m_wOnBase; }
  uint16_t OffBase() const { return m_wOffBase; }

 protected:
  uint16_t TextWindow() const { return static_cast<uint16_t>(kTextWindowBase + kTextWindowStep * (m_bytSlot - 1)); }
  void InitDigitalTexts();
  void InitAnalogTexts();
  // 4004 unless channels first .. first + count - 1 are the module's.
  void CheckChannels(int first, int count) const;
  // The I/O offset, read from the controller when not known and kept.
  uint16_t KnownOffset();
  // Protocol address of channel first in the image; raises 1002 when the
  // channels would run past the 16-bit address space.
  uint16_t ChannelAddress(int first, int count);
  CModbus& Modbus() { return *m_pModbus; }

 private:
  void ReadTexts(uint16_t base, uint16_t first, uint16_t count, char* rows);

  uint8_t m_bytChannels;
  uint16_t m_wOffset = kOffsetUnknown;
  CModbus* m_pModbus = nullptr;  // the connection's, not owned
  uint8_t m_bytSlot = 0;
  uint16_t m_wNameBase = 0;
  uint16_t m_wOnBase = 0;
  uint16_t m_wOffBase = 0;
};

class CDISlot : public CSlot {
 public:
  using CSlot::CSlot;
  void Init() override { InitDigitalTexts(); }
  IoImage Image() const override { return IoImage::kDiscreteInputs; }
};

class CDOSlot : public CSlot {
 public:
  using CSlot::CSlot;
  void SetDOValues(int first, int count, const uint8_t* bits) override;
  void Init() override { InitDigitalTexts(); }
  IoImage Image() const override { return IoImage::kCoils; }
};

class CAISlot : public CSlot {
 public:
  using CSlot::CSlot;
  void Init() override { InitAnalogTexts(); }
  IoImage Image() const override { return IoImage::kInputRegisters; }
};

class CRTDSlot : public CAISlot {
 public:
  using CAISlot::CAISlot;
};

class CTCSlot : public CAISlot {
 public:
  using CAISlot::CAISlot;
};

class CCntSlot : public CSlot {
 public:
  using CSlot::CSlot;
};

// Scaling of an analog-output module.
struct AOScale {
  double engLow;
  double engHigh;
  int32_t rawLow;
  int32_t rawHigh;
  double liveZero;
  uint8_t channels;
};

class CAOSlot : public CSlot {
 public:
  explicit CAOSlot(const AOScale& scale) : CSlot(scale.channels), m_scale(scale) {}
  void SetAOValues(int first, int count, const double* values) override;
  void Init() override { InitAnalogTexts(); }
  IoImage Image() const override { return IoImage::kHoldingRegisters; }

  // The register value of v (in range); truncated toward zero, low 16 bits.
  uint16_t RawOf(double v) const;

 private:
  AOScale m_scale;
};

// Final classes: a kind with a fixed channel count.
template <class Kind, uint8_t N>
class FixedSlot final : public Kind {
 public:
  FixedSlot() : Kind(N) {}
};

template <const AOScale& Scale>
class AOModule final : public CAOSlot {
 public:
  AOModule() : CAOSlot(Scale) {}
};

inline constexpr AOScale kAOA{0, 20, 0, 4095, 0, 2};
inline constexpr AOScale kAOB{4, 20, 0, 4095, 4, 2};
inline constexpr AOScale kAOC{0, 10, 0, 4095, 0, 2};
inline constexpr AOScale kAOD{-10, 10, -2048, 2047, 0, 2};
inline constexpr AOScale kAOE{0, 5, 0, 4095, 0, 2};
inline constexpr AOScale kAOF{4, 20, 0, 4095, 4, 4};
inline constexpr AOScale kAOG{0, 10, 0, 4095, 0, 4};

using CDISlotA = FixedSlot<CDISlot, 4>;
using CDISlotG = FixedSlot<CDISlot, 16>;
using CDISlotJ = FixedSlot<CDISlot, 8>;
using CDOSlotA = FixedSlot<CDOSlot, 2>;
using CDOSlotC = FixedSlot<CDOSlot, 4>;
using CDOSlotK = FixedSlot<CDOSlot, 16>;
using CDOSlotM = FixedSlot<CDOSlot, 8>;
using CAISlotA = FixedSlot<CAISlot, 4>;
using CAISlotL = FixedSlot<CAISlot, 8>;
using CCntSlotA = FixedSlot<CCntSlot, 1>;
using CRTDSlotA = FixedSlot<CRTDSlot, 2>;
using CTCSlotA = FixedSlot<CTCSlot, 2>;
using CAOSlotA = AOModule<kAOA>;
using CAOSlotB = AOModule<kAOB>;
using CAOSlotC = AOModule<kAOC>;
using CAOSlotD = AOModule<kAOD>;
using CAOSlotE = AOModule<kAOE>;
using CAOSlotF = AOModule<kAOF>;
using CAOSlotG = AOModule<kAOG>;

// The 8-channel DO module that has no place in the packed coil image: its
// offset is asked of the controller on the first write.
class CDOSlotP final : public CDOSlot {
 public:
  CDOSlotP() : CDOSlot(8) {}
  IoImage Image() const override { return IoImage::kNone; }
};

// The module object of a module id; null for an id the plug-in does not know.
std::unique_ptr<CSlot> MakeSlot(uint16_t moduleId);

// What a connection to the controller keeps: the modules found by the last
// scan.
class MirraState : public ModelState {
 public:
  uint16_t moduleCount = 0;
  uint16_t moduleIds[kMaxSlots] = {};
  uint16_t addressingMode = 0;
  std::vector<std::unique_ptr<CSlot>> slots;  // position k: slot k + 1
};

MirraState& StateOf(CMODULE& module);

// DEV_InitSlot: reads the modules of the controller and rebuilds the slots.
void ScanModules(CMODULE& module, int* slotCount);
// The slot object of slot number slot (low 8 bits); raises 4003 for slot 0,
// a slot above the module count or one the scan did not reach.
CSlot& SlotOf(CMODULE& module, int slot);
void SlotAliasText(CMODULE& module, TextKind kind, int slot, uint16_t first, uint16_t count, char* rows);

}  // namespace corvel::plugin::mirra
