#pragma once

// What a device model adds to the framework: its identity, channel counts,
// register map (by role), channel-text layout, channel-type rows, tag blocks
// and the operations it does its own way. Each model folder defines one
// descriptor and returns it from ThisModel().

#include <cstdint>
#include <memory>
#include <span>

#include "devplugin.h"

namespace corvel::plugin {

// Old = function codes raised by 100 and no time-zone register; new =
// standard codes and a time-zone register.
enum class Generation : uint8_t { kOld, kNew };

constexpr uint16_t kNoRegister = 0xFFFF;  // a role the model does not have

// Which of a channel's three texts an operation reads.
enum class TextKind : uint8_t { kName, kOn, kOff };

// Channels of one text group and the bases of their three texts (0 = the
// group has no such texts).
struct TextGroup {
  uint16_t channels = 0;
  uint16_t nameBase = 0;
  uint16_t onBase = 0;
  uint16_t offBase = 0;

  constexpr uint16_t Base(TextKind kind) const {
    return kind == TextKind::kName ? nameBase : kind == TextKind::kOn ? onBase : offBase;
  }
};

// How a model reads its channel texts.
enum class TextLayout : uint8_t {
  kGroups,         // one request per channel at group base + step x index; no base = empty rows
  kChannelTables,  // as kGroups, but only side flags 0/1, a count of 0 is no error and rows read
                   // before a failure are kept
  kBlockRead,      // one request for the whole range; no base = 4007
  kPerChannel,     // one request per channel; no base = 4007
};

struct TextMap {
  TextLayout layout = TextLayout::kGroups;
  uint8_t step = 8;          // registers from one channel's text to the next
  TextGroup inputs[3] = {};  // input groups in channel order
  TextGroup outputs = {};
};

// Unit texts of DEV_GetScaleUnitName: none (16 zero bytes) or an enable
// register at enableBase + channel and a text at textBase + step x channel.
struct UnitMap {
  uint8_t step = 0;  // 0: the model has no unit texts
  uint16_t enableBase = 0;
  uint16_t textBase = 0;
};

// Server name chosen by the firmware version (two input registers, high word
// first): at or above the threshold the new place, below it the old one.
struct FirmwareServerName {
  uint16_t versionRegister;
  uint32_t threshold;
  uint16_t newAddress, newCount;
  uint16_t oldAddress, oldCount;
};

// Tag-function block: tag ids first .. first + count - 1 of one channel kind.
// index is the tag id minus the first id.
using TagFunction = int (*)(int hConnection, int nSlot, int index, VARIANT* value);
struct TAGFUNC {
  char szName[32];
  uint16_t wFirstID;
  uint16_t wCount;
  TagFunction pTAGGETFUNC;
  TagFunction pTAGSETFUNC;
};

using Raw2ValueFunction = uint8_t (*)(int key, uint32_t raw, double* value, uint8_t isFloat);

class CMODULE;

// The operations of a model whose channels are addressed by slot (a head
// unit with expansion modules): DEV_InitSlot and the slot-addressed channel
// texts. Both run on a checked connection under its operation lock.
struct SlotOperations {
  void (*initSlot)(CMODULE& module, int* slotCount);
  void (*aliasText)(CMODULE& module, TextKind kind, int slot, uint16_t first, uint16_t count, char* rows);
};
class CModbus;
struct ModelDescriptor;
struct SlotVariant;  // the slot-variant plug-ins' own part (SlotModule.h)

// Makes the connection object of DEV_Create for models that keep more per
// connection than CMODULE does.
using ModuleFactory = std::shared_ptr<CMODULE> (*)(const ModelDescriptor& model, std::unique_ptr<CModbus> modbus,
                                                   DEV_HOSTCONTEXT dwHandle, const char* szIP, uint16_t wPort,
                                                   uint32_t dwTimeOut, uint16_t value, uint8_t unitId);

struct ModelDescriptor {
  const char* moduleName;  // DEV_GetModuleName
  uint16_t productId;      // DEV_GetModuleType
  int channelNumbers[6];   // three input groups, three output groups
  Generation generation;

  // Register map (protocol addresses).
  uint16_t serverNameAddress;
  const FirmwareServerName* firmwareServerName;  // null: the name is always at serverNameAddress
  uint16_t clockAddress;                         // 0: no device clock
  uint16_t timeZoneAddress;                      // kNoRegister: none
  uint16_t createTagOkAddress;
  uint16_t heartTimeUnitAddress;  // kNoRegister: none
  uint16_t doCoilBase;
  uint16_t pulseCoilBase;

  TextMap texts;
  UnitMap units;

  std::span<const DEV_CHTYPEINFO> chTypes;
  std::span<const TAGFUNC> systemFunctions;  // tag ids from 1000 on
  Raw2ValueFunction raw2Value;
  const char* traceName;  // non-null: a trace line per exported call and text read, under this name
  const SlotOperations* slots = nullptr;  // null: no slots (DEV_InitSlot 4007, texts by side)
  ModuleFactory makeModule = nullptr;        // null: a plain CMODULE
  const SlotVariant* slotVariant = nullptr;  // non-null: connections keep a slot list
  // The [SYSTEM] switch of CORVELOPC.ini that turns the trace on (that of the
  // model's series); without it nothing is traced.
  const char* traceSwitch = nullptr;

  constexpr int InputCount() const { return channelNumbers[0] + channelNumbers[1] + channelNumbers[2]; }
  constexpr int OutputCount() const { return channelNumbers[3] + channelNumbers[4] + channelNumbers[5]; }

  // The text groups cover exactly the model's inputs and outputs.
  constexpr bool TextGroupsMatchCounts() const {
    int inputs = texts.inputs[0].channels + texts.inputs[1].channels + texts.inputs[2].channels;
    return inputs == InputCount() && texts.outputs.channels == OutputCount();
  }
};

// Each model folder defines this.
const ModelDescriptor& ThisModel();

}  // namespace corvel::plugin
