/*
 * Applies the active-tag messages queued for a CDEVICEJOLTA to its tags and channel state.
 * ReadWork marks the device as using the OPC gateway when the message's framing needs it and then
 * defers to CSeriesWorker. ProcessChannelMessage walks the channels in kind order and creates,
 * deletes, retypes or updates their tags by tag number. It then stores the whole received state in
 * one SetChannelState call, keeping the old value wherever a tag refused the new one.
 * ApplyStatusChange sets boolean tags from the digital bits and the other tags from the list of
 * changed values.
 */
#include "devices/DeviceJoltaThread.h"

#include <cstring>
#include <memory>
#include <vector>

#include "activetag/ActiveTagFields.h"
#include "devices/DeviceJolta.h"
#include "base/Globals.h"
#include "devices/IODevList.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "activetag/TagSetting.h"
#include "platform/TimeUtil.h"

namespace {

// The model whose relay pulses are numbered after its relay outputs.
constexpr uint16_t kRelayPulseOffsetModel = 0x9536;

}  // namespace

COBJDEVJOLTAThread::COBJDEVJOLTAThread(CIODEVLIST* devList, CDEVICEJOLTA* device)
    : CSeriesWorker(devList, device, gDebugJoltaPardo) {}

// Stops with the same wait-failure text the device sets in its constructor.
COBJDEVJOLTAThread::~COBJDEVJOLTAThread() { Stop("~CDEVICEJOLTA wait fail"); }

// The static cast relies on the constructor having been given a CDEVICEJOLTA.
CDEVICEJOLTA* COBJDEVJOLTAThread::Device() const { return static_cast<CDEVICEJOLTA*>(m_pDevice); }

// ---------------------------------------------------------------------------
// Reading messages

bool COBJDEVJOLTAThread::ReadWork(const QueuedMessage& entry, TAG_OPC_WORK& work) {
  CDEVICEJOLTA& device = *Device();
  const uint32_t protocol = entry.protocolWord;
  // The "DAC?" framings always come through the gateway, the 0xFF framing
  // whenever its type code needs the gateway slave connection.
  constexpr size_t kFFTypeCodeOffset = 7;
  // For the 0xFF framing below the DAC protocols, the type code is byte 7 with its top bit masked
  // off; a message of 8 bytes or fewer never counts as needing the gateway.
  const bool throughGateway =
      protocol >= PROTOCOL_DAC ||
      (protocol == PROTOCOL_FF && entry.message.size() > kFFTypeCodeOffset &&
       NeedsGatewaySlave(kFramingFF, entry.message[kFFTypeCodeOffset] & 0x7F));
  // The flag is only ever raised here, never cleared.
  if (throughGateway && device.m_bUseOPCGW == 0) device.m_bUseOPCGW = 1;
  return CSeriesWorker::ReadWork(entry, work);
}

// ---------------------------------------------------------------------------
// Applying messages

bool COBJDEVJOLTAThread::SetTagRawValue(CTAG& tag, const DEV_CHTYPEINFO& info, uint8_t channelType, uint32_t raw,
                                        const FILETIME& time, LearnedAt readAt) {
  VARIANT value;
  VariantInit(&value);
  DataTypeToVariantType(tag.m_nDataType, value);
  // Scaled channels go through Raw2Value to a double; the others are taken as a signed int, so raw
  // 0xFFFFFFFF becomes -1.
  if (info.bytScaled != 0) {
    double number = 0;
    Device()->Raw2Value(channelType, raw, &number, tag.m_bIsScaled);
    SetVariantFromDouble(value, number);
  } else {
    SetVariantFromInt(value, static_cast<int32_t>(raw));
  }
  // The VARIANT is cleared whether or not the tag took the value.
  const bool taken = tag.SetRawAndValue(static_cast<int32_t>(raw), value, time, readAt);
  VariantClear(&value);
  return taken;
}

void COBJDEVJOLTAThread::ProcessChannelMessage(const TAG_OPC_WORK& work, uint8_t msgType) {
  CDEVICEJOLTA& device = *Device();
  const int channels = device.GetChannelCount();
  ChannelPayload received;
  // A short message is dropped before any connection attempt.
  if (!ParseChannelPayload(work, channels, received)) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent a message too short for its %d channels; it is dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str(), channels),
                  1);
    return;
  }
  const int connected = device.EnsureConnected();
  // When not connected, nothing is applied and no channel state is stored.
  if (connected != 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) is not connected.Error message is '%s'.", device.GetName().c_str(),
                               device.GetConnStr().c_str(), ErrorCodeName(connected).c_str()));
    OnConnectFail();
    return;
  }
  int bias = 0;
  const FILETIME stamp = MessageTime(work, msgType, bias);

  // One snapshot serves to compare both the old types and the old masks.
  const ChannelPayload stored = device.GetChannelState();
  // The device keeps the message's channels, but a value whose tag kept a
  // newer word stays as it was.
  ChannelPayload kept = received;
  const auto keepValue = [&](int p) {
    const auto at = static_cast<size_t>(p);
    if (at < stored.values.size()) kept.values[at] = stored.values[at];
  };
  const uint32_t protocol = device.m_nProtocolVer.load();
  const bool relayPulseOffset = static_cast<uint16_t>(device.m_nHWID) == kRelayPulseOffsetModel;
  // p numbers channels across all kinds, while i restarts in each kind. With counts {8,4,...},
  // kind 1 with i = 2 is p = 10.
  int p = 0;
  for (int kind = 0; kind < CDEVICEJOLTA::kChannelKinds; ++kind) {
    for (int i = 0; i < device.GetKindCount(kind); ++i, ++p) {
      if (IsTerminated()) return;
      const uint8_t type = received.types[static_cast<size_t>(p)];
      const uint8_t oldType = stored.types[static_cast<size_t>(p)];
      const uint32_t raw = received.values[static_cast<size_t>(p)];
      DEV_CHTYPEINFO info{};
      // A type the device does not know is skipped, but kept still holds the received entry for
      // it.
      if (!device.GetChTypeInfo(&info, type)) continue;
      const int offset = TagNumberOffset(type, relayPulseOffset);
      const int number = info.wTagIDBase + i + offset;
      // The old number comes from the stored type, so a tag created under that type is still
      // found. With wTagIDBase 100, i = 2 and offset 0, the new number is 102.
      const int oldNumber = i + CDEVICE::TagNumberBase(oldType, info.wTagIDBase) + offset;
      const bool locked = MaskBit(received.lockMask, p);
      const uint8_t scaled = info.bytFloatRaw != 0 || (info.bytScaled != 0 && protocol >= PROTOCOL_DAC) ? 1 : 0;

      if (info.bytHasEnableBit != 0) {
        const bool enabled = MaskBit(received.enableMask, p);
        const bool wasEnabled = MaskBit(stored.enableMask, p);
        // A channel disabled in both the old and the new mask is skipped entirely.
        if (!enabled && !wasEnabled) continue;
        if (enabled != wasEnabled) {
          // Raising this flag makes the tag tree refresh after the loop.
          device.m_bUpdating = 1;
          if (!enabled) {
            if (auto gone = FindTagByNumber(device, oldNumber)) device.DeleteTagItem(gone.get());
            continue;
          }
          // A newly enabled channel that already has a tag falls through to the normal update
          // below.
          if (!FindTagByNumber(device, number)) {
            CTAG* tag = CreateChannelTag(device, i, number, FieldText(info.szChName).c_str(),
                                         FieldText(info.szModeName).c_str(), locked ? 0 : info.bytWritable, p,
                                         info.bytDataType, 0);
            if (tag != nullptr) {
              tag->SetTimeZone(bias);
              tag->m_bIsScaled = scaled;
              tag->SetChannelType(type, true, 0);
              if (info.bytDisabledMode != 0) tag->SetQuality(QUALITY_BAD, stamp);
              tag->m_bActiveTag = 1;
              if (!SetTagRawValue(*tag, info, type, raw, stamp, work.readAt)) keepValue(p);
            }
            continue;
          }
        }
      }

      std::shared_ptr<CTAG> tag = FindTagByNumber(device, oldNumber);
      if (!tag) continue;
      // The time zone is only refreshed on power-on and configuration messages.
      if (msgType == kMsgPowerOn || msgType == kMsgUpdateConfig) tag->SetTimeZone(bias);
      if (type == tag->m_byChMode) {
        tag->m_bIsScaled = scaled;
        if (msgType == kMsgUpdateConfig && scaled != 0) tag->RefreshUnit(0);
        // When OfferReport returns false, the stored value is kept for this channel.
        if (!OfferReport(*tag, static_cast<int32_t>(raw), work.readAt,
                         [&] { return SetTagRawValue(*tag, info, type, raw, stamp, work.readAt); }))
          keepValue(p);
      } else {
        // A changed type retags the channel under its new number, with a description such as
        // "Mode-02" for i = 2.
        tag->m_bIsScaled = scaled;
        tag->SetChannelType(type, true, 0);
        tag->SetDataType(info.bytDataType);
        tag->m_nTagID = static_cast<int16_t>(number);
        tag->SetDescription(StringFormat("%s-%.2d", FieldText(info.szModeName).c_str(), i), false);
        tag->SetQuality(info.bytDisabledMode != 0 ? QUALITY_BAD : QUALITY_USE_NODE, stamp);
        if (!SetTagRawValue(*tag, info, type, raw, stamp, work.readAt)) keepValue(p);
      }
      // The access right of output tags follows the channel's lock bit.
      if (info.bytOutput == 1) tag->SetAccessRight(locked ? 0 : 1);
    }
  }

  // A configuration message whose heartbeat period is not taken ends here, so the received channel
  // state is not stored.
  if (msgType == kMsgUpdateConfig && !TakeHeartbeatPeriod(work, protocol)) {
    OnConnectFail();
    return;
  }

  device.SetChannelState(kept);

  // The refresh is only posted when a tree view and a main form exist, but the flag is cleared
  // either way.
  if (device.m_bUpdating.load() != 0) {
    if (device.m_pTreeView.load() != nullptr && m_pDevList != nullptr && m_pDevList->GetMainForm() != nullptr)
      m_pDevList->GetMainForm()->PostRefreshTags();
    device.m_bUpdating = 0;
  }

  if (msgType == kMsgUpdateConfig && device.m_bUseOPCGW != 0) ConfirmTagsCreated();
}

void COBJDEVJOLTAThread::ApplyStatusChange(const TAG_OPC_WORK& work) {
  CDEVICEJOLTA& device = *Device();
  int bias = 0;
  const FILETIME stamp = MessageTime(work, kMsgUpdateStatus, bias);
  const int channels = device.GetChannelCount();
  QUILLON_TAG_SETTING setting;
  if (ParseTagSetting(&setting, &work, channels) == 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) sent a status change too short for its %d channels; it is dropped",
                               device.GetName().c_str(), device.GetConnStr().c_str(), channels),
                  1);
    return;
  }
  // The positions of the changed channels, in the order of their values.
  std::vector<int> changed;
  // Collects the changed positions, up to the change count; the k-th value belongs to the k-th
  // changed channel. If channels 3 and 7 changed, value 1 is channel 7's.
  for (int c = 0; c < channels && changed.size() < setting.GetChangeCount(); ++c)
    if (setting.IsChannelChanged(c) != 0) changed.push_back(c);

  for (auto& tag : device.GetTags()) {
    const int p = tag->m_nChIOIndex;
    // Boolean tags take their digital bit whether or not the channel is in the change list, and
    // connection tags are skipped.
    if (tag->m_nDataType == TAG_BOOL) {
      if (tag->m_byChMode == CHTYPE_CONNECTION) continue;
      const uint32_t bit = setting.GetDigitalValue(p) != 0 ? 1 : 0;
      if (!tag->ReportChanges(static_cast<int32_t>(bit), work.readAt)) continue;
      // The device's value is updated only when the tag took the new value.
      if (tag->SetRawValue(bit, stamp, work.readAt)) device.SetChannelValue(p, bit);
      continue;
    }
    // String tags are not updated by status changes.
    if (tag->m_nDataType == TAG_STRING) continue;
    size_t k = 0;
    while (k < changed.size() && changed[k] != p) ++k;
    if (k == changed.size()) continue;
    const uint32_t value = setting.GetModifiedValue(static_cast<int>(k));
    if (tag->SetRawValue(value, stamp, work.readAt)) device.SetChannelValue(p, value);
  }
}
