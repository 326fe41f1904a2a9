// The new-device worker's path for the modular controller: the device, its
// configuration block, one group per slot module ("S%.2d-%s") with a tag per
// enabled channel, and the connection tag.

#include <algorithm>

#include "activetag/ChannelPayload.h"
#include "devices/DeviceMirra.h"
#include "base/Globals.h"
#include "tree/Group.h"
#include "devices/IODevList.h"
#include "base/Log.h"
#include "devices/NewDeviceParts.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "platform/TimeUtil.h"

using namespace new_device;

void COBJDEVLSTThread::AddMirraDevice(DeviceInWork& work, const CreateArgs& args) {
  // The "DAC?" framings come through the gateway; the 0xFF framing directly.
  const bool useGateway = args.protocolWord >= PROTOCOL_DAC;
  CreateArgs a = args;
  if (useGateway) a.port = gMasterPort.load();
  const std::string connText = SourceAddressText(a.work.dwSrcIP);

  MirraConfigBlock block;
  if (!block.Parse(a.work.pPayload, a.work.nPayloadLen)) {
    ShowLog(StringFormat("(%s)Device %s not created: its configuration message is too short for the module block",
                         connText.c_str(), MacToText(a.work.szSrcMAC).c_str()),
            1);
    return;
  }

  const std::string typeName = m_pDevList->GetModuleName(a.productId);
  work.device = m_pDevList->AddDevice("", a.model, connText, a.work.szSrcMAC, nullptr, useGateway ? 1 : 0, SERIES_MIRRA,
                                      [&](CDEVICE& made) {
                                        made.m_bRegistered = 1;
                                        made.SetModel(static_cast<int16_t>(a.productId));
                                        made.SetTypeName(typeName);
                                        made.m_nProtocolVer = a.protocolWord;
                                      });
  if (!work.device) return;
  auto* mirra = dynamic_cast<CDEVICEMIRRA*>(work.device.get());
  CDEVICE& base = *work.device;
  BindConnection(work, a);
  base.Start(connText, a.port, 0, 0, 0, kNewDeviceRefresh, useGateway ? gSocketTimeout.load() : gModbusTimeout.load());
  if (mirra == nullptr || !base.HasPlugin()) {
    ShowLog(StringFormat("(%s)Device %s not created: the model %s has no plug-in", connText.c_str(),
                         MacToText(a.work.szSrcMAC).c_str(), a.model.c_str()),
            1);
    m_pDevList->DeleteDeviceAt(m_pDevList->IndexOfDevice(&base));
    m_pDevList->SetTreeChanged();
    return;
  }
  CDEVICEMIRRA& device = *mirra;

  if (!StillListed(work)) return;
  std::unique_lock config(device.GetConfigMutex());
  auto fail = [&] {
    if (config.owns_lock()) config.unlock();
    ReleasePlugin(work);
    RemoveFailedDevice(work);
  };
  device.SetConfig(block);
  if (!OpenDevice(work, connText)) return fail();
  if (device.InitSlotConnected() != 0) {
    device.Disconnect();
    return fail();
  }

  int bias = 0;
  FILETIME stamp{0, 0};
  ReadMessageTime(device, a.work, bias, stamp);

  if (!SetHeartbeat(device, a.work, a.protocolWord >= PROTOCOL_DAC)) return fail();

  device.LoadAliasNames();
  if (!NameDevice(work, a.productId)) return fail();

  // The block has 16 slot rows, whatever count the plug-in reports.
  const int slots = std::min(device.GetSlotCount(), CDEVICEMIRRA::kSlots);
  for (int s = 0; s < slots; ++s) {
    const uint8_t type = block.types[s];
    DEV_CHTYPEINFO info{};
    if (!device.GetChTypeInfo(&info, type)) continue;
    const uint16_t moduleId = block.moduleIds[s];
    char moduleName[6];
    const int count = std::min(FindExpansionModule(moduleId, moduleName), CDEVICEMIRRA::kChannels);
    const std::string name(moduleName, strnlen(moduleName, sizeof(moduleName)));
    CGROUP* group = device.AddGroup(StringFormat("S%.2d-%s", s, name.c_str()), name, s, moduleId);
    if (info.bytHasEnableBit == 0) continue;
    for (int c = 0; c < count; ++c) {
      if (((block.enableMasks[s] >> c) & 1) == 0) continue;
      const int access = ((block.lockMasks[s] >> c) & 1) != 0 ? 0 : info.bytWritable;
      const int tagId = c + info.wTagIDBase;
      CTAG* tag = CreateChannelTag(group, c, tagId, FieldText(info.szChName), FieldText(info.szModeName), access, c,
                                   info.bytDataType, s);
      if (tag == nullptr) continue;
      tag->SetTimeZone(bias);
      const uint8_t scaled = info.bytFloatRaw != 0 || (info.bytScaled != 0 && a.protocolWord >= PROTOCOL_DAC) ? 1 : 0;
      tag->m_bIsScaled = scaled;
      tag->SetChannelType(type, true, 0);
      if (info.bytDisabledMode != 0) tag->SetQuality(QUALITY_BAD, stamp);
      tag->m_bActiveTag = 1;
      const uint32_t raw = block.values[s][c];
      VARIANT value;
      VariantInit(&value);
      DataTypeToVariantType(tag->m_nDataType, value);
      if (info.bytScaled != 0) {
        double number = 0;
        device.RawToValue(CDEVICEMIRRA::ConversionKey(tagId, moduleId, type), raw, &number, scaled);
        SetVariantFromDouble(value, number);
      } else {
        SetVariantFromInt(value, static_cast<int32_t>(raw));
      }
      // The block keeps no value the tag refused: it held none.
      if (!tag->SetRawAndValue(static_cast<int32_t>(raw), value, stamp, a.work.readAt)) device.SetSlotValue(s, c, 0);
      VariantClear(&value);
    }
  }
  CreateConnectionTag(device, stamp);

  config.unlock();
  FinishDevice(work, a, useGateway, connText);
}
