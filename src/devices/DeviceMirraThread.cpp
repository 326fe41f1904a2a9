/*
 * Applies the Mirra controller's queued channel messages to the slot groups, their tags and the
 * device's stored block. Heartbeat and status messages carry one slot's values and go through
 * ApplySlotValues. Every other channel message carries the whole block and goes through
 * ApplyConfiguration, which connects the plug-in, rebuilds the changed slot groups and is followed
 * by ReleaseMessageConnection. A "DAC?" status change goes through ApplyStatusChange. A value
 * reaches the stored block only when its tag took it, so the block and the tags agree. A stop
 * found in the first two paths returns before anything is stored.
 */
#include "devices/DeviceMirraThread.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "activetag/ChannelPayload.h"
#include "devices/DeviceMirra.h"
#include "tree/Group.h"
#include "base/Globals.h"
#include "devices/IODevList.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "activetag/TagSetting.h"
#include "platform/TimeUtil.h"

namespace {

// The group of a slot row, pinned for the caller; null when none.
std::shared_ptr<CGROUP> FindSlotGroup(CDEVICE& device, int row) {
  // The first group whose slot index equals row wins.
  for (auto& group : device.GetGroups())
    if (group->m_nSlotIndex == row) return group;
  return nullptr;
}

// c is a channel 0..15, so the shift stays within the 16-bit mask.
bool Bit(uint16_t mask, int c) { return ((mask >> c) & 1) != 0; }

}  // namespace

COBJDEVMIRRAThread::COBJDEVMIRRAThread(CIODEVLIST* devList, CDEVICEMIRRA* device)
    : CSeriesWorker(devList, device, gDebugMirra) {}

// The worker thread is stopped before the members it reads go away.
COBJDEVMIRRAThread::~COBJDEVMIRRAThread() { Stop("~CDEVICEMIRRA wait fail"); }

// The constructor only ever receives a CDEVICEMIRRA, which the static_cast relies on.
CDEVICEMIRRA* COBJDEVMIRRAThread::Device() const { return static_cast<CDEVICEMIRRA*>(m_pDevice); }

// ---------------------------------------------------------------------------
// Applying messages

bool COBJDEVMIRRAThread::SetTagRawValue(CTAG& tag, const DEV_CHTYPEINFO& info, uint16_t moduleId, uint8_t channelType,
                                        uint32_t raw, const FILETIME& time, LearnedAt readAt,
                                        std::optional<int32_t> storedRaw) {
  VARIANT value;
  VariantInit(&value);
  // The VARIANT takes the tag's data type first, so the setters below store the number in that
  // type.
  DataTypeToVariantType(tag.m_nDataType, value);
  if (info.bytScaled != 0) {
    double number = 0;
    // Tag number 5003 converts by module id, while tag 1002 converts by channel type. The tag's
    // m_bIsScaled is passed as the mode, and a failed conversion leaves number at 0.
    Device()->RawToValue(CDEVICEMIRRA::ConversionKey(tag.m_nTagID, moduleId, channelType), raw, &number,
                         tag.m_bIsScaled);
    SetVariantFromDouble(value, number);
  } else {
    // Unscaled words are read as signed: 0xFFFFFFFF becomes -1.
    SetVariantFromInt(value, static_cast<int32_t>(raw));
  }
  // storedRaw, when given, becomes the tag's raw word in place of the message's, while the value
  // is still computed from raw. False when the tag already holds a word newer than readAt.
  const bool taken = tag.SetRawAndValue(storedRaw.value_or(static_cast<int32_t>(raw)), value, time, readAt);
  VariantClear(&value);
  return taken;
}

void COBJDEVMIRRAThread::ProcessChannelMessage(const TAG_OPC_WORK& work, uint8_t msgType) {
  if (msgType == kMsgHeartbeat || msgType == kMsgUpdateStatus) {
    ApplySlotValues(work, msgType);
    return;
  }
  try {
    ApplyConfiguration(work, msgType);
  } catch (const std::exception& e) {
    CLog::ShowLog(StringFormat("COBJDEVMIRRAThread Exception:%s", e.what()), 1);
  }
  // Runs after an exception and after every early return of ApplyConfiguration, so a connection
  // taken for the message is always released.
  ReleaseMessageConnection();
}

void COBJDEVMIRRAThread::ApplySlotValues(const TAG_OPC_WORK& work, uint8_t msgType) {
  CDEVICEMIRRA& device = *Device();
  MirraSlotValues slot;
  if (!slot.Parse(work.pPayload, work.nPayloadLen)) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent slot values too short; they are dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str()),
                  1);
    return;
  }
  // The block has 16 slot rows: a row beyond them has no group to update.
  if (!MirraConfigBlock::IsRow(slot.row)) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent values of slot row %u, which it cannot have; they are dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str(), slot.row),
                  1);
    return;
  }
  int bias = 0;
  const FILETIME stamp = MessageTime(work, msgType, bias);
  DEV_CHTYPEINFO info{};
  // An unknown channel type leaves info zeroed, so bytScaled is 0 and values go out unscaled.
  if (!device.GetChTypeInfo(&info, slot.type)) info = DEV_CHTYPEINFO{};
  char moduleName[6];
  // The module's channel count is capped at 16, the width of a row.
  const int count = std::min(FindExpansionModule(slot.moduleId, moduleName), CDEVICEMIRRA::kChannels);
  // A copy taken once: the fallback values below come from this snapshot.
  const MirraConfigBlock stored = device.GetConfig();
  // The row takes the message's values, but a value whose tag kept a newer
  // word stays as it was.
  std::array<uint32_t, CDEVICEMIRRA::kChannels> kept = slot.values;
  // With no group for the row, every value is stored as received.
  if (std::shared_ptr<CGROUP> group = FindSlotGroup(device, slot.row)) {
    // The numbering follows the type stored in the block, with the base of the message's channel
    // type.
    const int base = CDEVICE::TagNumberBase(stored.types[slot.row], info.wTagIDBase);
    for (int c = 0; c < count; ++c) {
      // A stop here returns before SetSlotValues, so the stored row keeps all its old values.
      if (IsTerminated()) return;
      std::shared_ptr<CTAG> tag = FindTagByNumber(*group, base + c);
      if (!tag) continue;
      // A report the tag refuses puts the stored value back into the row in place of the received
      // one.
      if (!OfferReport(*tag, static_cast<int32_t>(slot.values[c]), work.readAt, [&] {
            return SetTagRawValue(*tag, info, slot.moduleId, slot.type, slot.values[c], stamp, work.readAt);
          }))
        kept[c] = stored.values[slot.row][c];
    }
  }
  // Channels at or beyond the module's count are stored as received even though no tag saw them.
  device.SetSlotValues(slot.row, kept);
}

void COBJDEVMIRRAThread::ApplyConfiguration(const TAG_OPC_WORK& work, uint8_t msgType) {
  CDEVICEMIRRA& device = *Device();
  MirraConfigBlock next;
  // Checked before the connect, so a short block neither connects nor changes anything.
  if (!next.Parse(work.pPayload, work.nPayloadLen)) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent a configuration too short for its module block; it is dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str()),
                  1);
    return;
  }
  // Set before EnsureConnected, so ReleaseMessageConnection releases even when the connect fails
  // or a stop cuts the loop short.
  m_bPluginConnected = true;
  const int connected = device.EnsureConnected();
  if (connected != 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) is not connected.Error message is '%s'.", device.GetName().c_str(),
                               device.GetConnStr().c_str(), ErrorCodeName(connected).c_str()));
    OnConnectFail();
    return;
  }
  // The slot count must be current before the groups are rebuilt; if it cannot be read, the device
  // is disconnected.
  if (device.InitSlotConnected() != 0) {
    device.Disconnect();
    OnConnectFail();
    return;
  }
  int bias = 0;
  const FILETIME stamp = MessageTime(work, msgType, bias);
  // A working copy: ClearSlot below changes only this copy, never the stored block.
  MirraConfigBlock old = device.GetConfig();
  const uint32_t protocol = device.m_nProtocolVer.load();
  bool treeChanged = false;
  bool restEmpty = false;

  for (int s = 0; s < CDEVICEMIRRA::kSlots; ++s) {
    if (IsTerminated()) return;
    // Every slot after the first empty one is taken as empty.
    if (restEmpty) next.moduleIds[s] = 0;
    const uint16_t newId = next.moduleIds[s];
    // The loop stops at the first slot that was empty and still is; every slot after it is
    // skipped.
    if (old.moduleIds[s] == 0 && newId == 0) break;
    if (newId == 0) restEmpty = true;

    char moduleName[6];
    int count;
    std::shared_ptr<CGROUP> group;
    if (old.moduleIds[s] != newId) {
      const int at = device.IndexOfGroupBySlot(s);
      // Any module change, including one to or from an empty slot, drops the row's group and marks
      // the tree changed.
      if (at >= 0) device.DeleteGroupAt(at);
      treeChanged = true;
      if (newId == 0) continue;
      count = FindExpansionModule(newId, moduleName);
      const std::string name(moduleName, strnlen(moduleName, sizeof(moduleName)));
      // Slot 3 with module "DI-A" becomes the group "S03-DI-A".
      device.AddGroup(StringFormat("S%.2d-%s", s, name.c_str()), name, s, newId);
      // The row's texts are the old module's: the new module's tags take
      // theirs from the controller.
      device.LoadSlotAliasNames(s);
      // With the old masks and values zeroed, every enabled channel of the new module counts as
      // newly enabled and gets a tag, and a refused value falls back to 0.
      old.ClearSlot(s);
      group = FindSlotGroup(device, s);
    } else {
      count = FindExpansionModule(newId, moduleName);
      group = FindSlotGroup(device, s);
    }
    count = std::min(count, CDEVICEMIRRA::kChannels);
    // No group means the slot's tags cannot be touched; its received values still go into the
    // stored block.
    if (!group) continue;

    const uint8_t type = next.types[s];
    DEV_CHTYPEINFO info{};
    // An unknown type skips the whole slot's tags.
    if (!device.GetChTypeInfo(&info, type)) continue;
    const int base = CDEVICE::TagNumberBase(type, info.wTagIDBase);
    for (int c = 0; c < count; ++c) {
      if (IsTerminated()) return;
      // A type without an enable bit gets no channel tags handled in this loop.
      if (info.bytHasEnableBit == 0) continue;
      const bool enabled = Bit(next.enableMasks[s], c);
      const bool wasEnabled = Bit(old.enableMasks[s], c);
      if (!enabled && !wasEnabled) continue;
      const bool locked = Bit(next.lockMasks[s], c);
      const uint32_t raw = next.values[s][c];
      if (enabled != wasEnabled) {
        // Marks the group so the tag list is refreshed once after the slot is done.
        group->m_bUpdating = 1;
        if (!enabled) {
          if (auto gone = FindTagByNumber(*group, base + c)) group->DeleteTagItem(gone.get());
          continue;
        }
        // Creation is skipped when a tag with this number already exists; that tag then goes
        // through the update path below.
        if (!FindTagByNumber(*group, info.wTagIDBase + c)) {
          CTAG* tag = CreateChannelTag(*group, c, info.wTagIDBase + c, FieldText(info.szChName).c_str(),
                                       FieldText(info.szModeName).c_str(), locked ? 0 : info.bytWritable, c,
                                       info.bytDataType, s);
          if (tag != nullptr) {
            tag->SetTimeZone(bias);
            // Scaled when the raw word is a float, or when the type is scaled and the device
            // speaks PROTOCOL_DAC or later.
            tag->m_bIsScaled =
                info.bytFloatRaw != 0 || (info.bytScaled != 0 && protocol >= PROTOCOL_DAC) ? 1 : 0;
            tag->SetChannelType(type, true, 0);
            // A type with a disabled mode starts with bad quality.
            if (info.bytDisabledMode != 0) tag->SetQuality(QUALITY_BAD, stamp);
            tag->m_bActiveTag = 1;
            // A refused value puts the old stored value back into the block being built.
            if (!SetTagRawValue(*tag, info, newId, type, raw, stamp, work.readAt)) next.values[s][c] = old.values[s][c];
          }
          continue;
        }
      }
      std::shared_ptr<CTAG> tag = FindTagByNumber(*group, base + c);
      if (!tag) continue;
      // Only power-on and update-config messages reset the tag's time zone.
      if (msgType == kMsgPowerOn || msgType == kMsgUpdateConfig) tag->SetTimeZone(bias);
      if (tag->m_byChMode == type) {
        // An update-config refreshes the unit of scaled tags, since the conversion may have
        // changed.
        if (msgType == kMsgUpdateConfig && tag->m_bIsScaled != 0) tag->RefreshUnit(0);
        if (!OfferReport(*tag, static_cast<int32_t>(raw), work.readAt,
                         [&] { return SetTagRawValue(*tag, info, newId, type, raw, stamp, work.readAt); }))
          next.values[s][c] = old.values[s][c];
      } else {
        const uint8_t scaled = info.bytFloatRaw != 0 || (info.bytScaled != 0 && protocol >= PROTOCOL_DAC) ? 1 : 0;
        tag->m_bIsScaled = scaled;
        tag->SetChannelType(type, true, 0);
        tag->SetDataType(info.bytDataType);
        // The tag is retyped in place, taking the new type's number, data type, description and
        // quality.
        tag->m_nTagID = static_cast<int16_t>(info.wTagIDBase + c);
        tag->SetDescription(StringFormat("%s-%.2d", FieldText(info.szModeName).c_str(), c), true);
        tag->SetQuality(info.bytDisabledMode != 0 ? QUALITY_BAD : QUALITY_USE_NODE, stamp);
        // The value follows the new type; the stored raw value stays.
        if (!SetTagRawValue(*tag, info, newId, type, raw, stamp, work.readAt, tag->GetRawValue()))
          next.values[s][c] = old.values[s][c];
      }
      // For output channels, access follows the lock bit: locked gives 0, otherwise 1. It is
      // written only when it differs.
      if (info.bytOutput == 1) {
        const int access = locked ? 0 : 1;
        if (access != tag->m_nAccessRight) tag->SetAccessRight(access);
      }
    }
    if (group->m_bUpdating.load() != 0) {
      // Refreshed only when the group is shown in a tree view and the main form exists; the flag
      // is cleared either way.
      if (group->m_pTreeView.load() != nullptr && m_pDevList != nullptr && m_pDevList->GetMainForm() != nullptr)
        m_pDevList->GetMainForm()->PostRefreshTags();
      group->m_bUpdating = 0;
    }
  }

  // The block as received, with the slots after the first empty one emptied
  // and the values whose tags kept a newer word as they were.
  device.SetConfig(next);

  // A heartbeat period that cannot be taken fails the connection after the block is already
  // stored, and skips the tree and gateway steps below.
  if (msgType == kMsgUpdateConfig && !TakeHeartbeatPeriod(work, protocol)) {
    OnConnectFail();
    return;
  }
  if (treeChanged && m_pDevList != nullptr) m_pDevList->SetTreeChanged();

  // With the OPC gateway in use, an update-config confirms the tags once all slots are built.
  if (msgType == kMsgUpdateConfig && device.m_bUseOPCGW != 0) ConfirmTagsCreated();
}

void COBJDEVMIRRAThread::ApplyStatusChange(const TAG_OPC_WORK& work) {
  CDEVICEMIRRA& device = *Device();
  int bias = 0;
  const FILETIME stamp = MessageTime(work, kMsgUpdateStatus, bias);
  QUILLON_TAG_SETTING setting;
  // A return of 0 means the payload is too short for the device's channel count.
  if (ParseTagSetting(&setting, &work, device.GetChannelCount()) == 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent a status change too short; it is dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str()),
                  1);
    return;
  }
  const int row = setting.GetSlotIndex();
  std::shared_ptr<CGROUP> group = MirraConfigBlock::IsRow(row) ? FindSlotGroup(device, row) : nullptr;
  if (!group) return;
  // The channels of the modified values, in channel order.
  std::vector<int> changed;
  // Example: change bits on channels 2 and 7 with a change count of 2 give [2, 7]. Modified value
  // 0 then belongs to channel 2 and value 1 to channel 7.
  for (int c = 0; c < CDEVICEMIRRA::kChannels && changed.size() < setting.GetChangeCount(); ++c)
    if (setting.IsChannelChanged(c) != 0) changed.push_back(c);

  for (auto& tag : group->GetTags()) {
    if (IsTerminated()) return;
    const int c = tag->m_nChIOIndex;
    // A tag whose channel index is outside the row's 16 channels has no value here.
    if (c < 0 || c >= CDEVICEMIRRA::kChannels) continue;
    if (tag->m_nDataType == TAG_BOOL) {
      // The connection tag is skipped because its state is not a channel bit.
      if (tag->m_byChMode == CHTYPE_CONNECTION) continue;
      // Every digital channel's bit is offered, changed or not.
      const uint32_t bit = setting.GetDigitalValue(c) != 0 ? 1 : 0;
      if (!tag->ReportChanges(static_cast<int32_t>(bit), work.readAt)) continue;
      // The stored cell changes only when the tag took the bit, and each cell is written as soon
      // as its tag takes it.
      if (tag->SetRawValue(bit, stamp, work.readAt)) device.SetSlotValue(row, c, bit);
      continue;
    }
    size_t k = 0;
    while (k < changed.size() && changed[k] != c) ++k;
    // A non-digital channel without a change bit keeps its value.
    if (k == changed.size()) continue;
    const uint32_t value = setting.GetModifiedValue(static_cast<int>(k));
    if (tag->SetRawValue(value, stamp, work.readAt)) device.SetSlotValue(row, c, value);
  }
}

// ---------------------------------------------------------------------------
// State

void COBJDEVMIRRAThread::ReleaseMessageConnection() {
  // The flag is cleared first, so a second call before the next message releases nothing.
  if (m_bPluginConnected) {
    m_bPluginConnected = false;
    Device()->ReleaseConnection();
  }
}
