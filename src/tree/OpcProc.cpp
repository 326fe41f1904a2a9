#include "tree/OpcProc.h"

#include <cerrno>
#include <cstdlib>
#include <shared_mutex>
#include <vector>

#include "tree/DeviceLookup.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "tree/TagProcessThread.h"
#include "tree/DeviceNode.h"
#include "platform/TimeUtil.h"

namespace {

// The object the callbacks reach. Callbacks hold the lock shared while they
// run, so the object is never deleted under one.
std::shared_mutex gCurrentLock;
COPCPROC* gCurrent = nullptr;

constexpr const char* kDataLoggingMark = "datalogging";
constexpr size_t kDataLoggingFields = 6;

// A decimal 0..65535; an empty field counts as 0.
bool ParseWord(const std::string& text, uint16_t& out) {
  if (text.empty()) {
    out = 0;
    return true;
  }
  if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value > 0xFFFF) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

bool VariantToDouble(const VARIANT& v, double& out) {
  switch (v.vt) {
    case VT_BOOL:
      out = v.boolVal != 0 ? 1.0 : 0.0;
      return true;
    case VT_I2:
      out = v.iVal;
      return true;
    case VT_I4:
      out = v.lVal;
      return true;
    case VT_R4:
      out = v.fltVal;
      return true;
    case VT_R8:
      out = v.dblVal;
      return true;
    case VT_UI2:
      out = v.uiVal;
      return true;
    case VT_UI4:
      out = v.ulVal;
      return true;
    case VT_BSTR: {
      if (v.bstrVal == nullptr || v.bstrVal[0] == '\0') return false;
      char* end = nullptr;
      errno = 0;
      out = std::strtod(v.bstrVal, &end);
      while (*end == ' ') ++end;
      return *end == '\0' && errno == 0;
    }
    default:
      return false;
  }
}

// Puts in into out, which holds a value of the tag's data type. The item
// takes writes in that type; a value of another type is converted.
bool ConvertToType(const VARIANT& in, VARIANT& out) {
  if (in.vt == out.vt) return VariantCopy(&out, &in) == 0;
  double number;
  if (!VariantToDouble(in, number)) return false;
  SetVariantFromDouble(out, number);
  return true;
}

// The value a client sent, in the tag's data type (whatever type the value
// the tag holds has: a retype keeps a value a word set until the next word);
// false when it cannot be one.
bool TypedClientValue(const CTAG& tag, const VARIANT& newValue, VARIANT& out) {
  VariantInit(&out);
  DataTypeToVariantType(tag.m_nDataType, out);
  return ConvertToType(newValue, out);
}

}  // namespace

DataLoggingParse ParseDataLoggingCommand(const std::string& itemName, DataLoggingCommand& out) {
  if (itemName.find(kDataLoggingMark) == std::string::npos) return DataLoggingParse::NotACommand;
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= itemName.size() && fields.size() < kDataLoggingFields) {
    size_t end = itemName.find('\\', start);
    if (end == std::string::npos) end = itemName.size();
    if (end > start) fields.push_back(itemName.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& field : fields)
    if (field.size() > DataLoggingCommand::kMaxField) return DataLoggingParse::Invalid;
  fields.resize(kDataLoggingFields);
  out.deviceName = fields[1];
  out.address = fields[2];
  out.name = fields[4];
  if (!ParseWord(fields[3], out.port) || !ParseWord(fields[5], out.number)) return DataLoggingParse::Invalid;
  return DataLoggingParse::Ok;
}

COPCPROC::COPCPROC(IDeviceLookup* devList) : m_pDevList(devList) {
  {
    std::unique_lock lock(gCurrentLock);
    gCurrent = this;
  }
  EnableUnknownItemNotification(&COPCPROC::UnknownTagProc);
  EnableWriteNotification(&COPCPROC::WriteNotifyProc, true);
  EnableDisconnectNotification(&COPCPROC::DisconnectProc);
  EnableDeviceRead(&COPCPROC::DeviceReadProc);
}

COPCPROC::~COPCPROC() {
  {
    std::unique_lock lock(gCurrentLock);
    if (gCurrent == this) gCurrent = nullptr;
  }
  m_mapItems.Clear();
}

void COPCPROC::DetachDeviceList() {
  std::unique_lock lock(gCurrentLock);
  m_pDevList = nullptr;
}

// ---- Callbacks ----

int COPCPROC::UnknownTagProc(const char* /*path*/, const char* itemName) {
  std::shared_lock lock(gCurrentLock);
  if (gCurrent == nullptr || itemName == nullptr) return 0;
  return gCurrent->HandleUnknownItem(itemName);
}

void COPCPROC::WriteNotifyProc(OpcItemHandle handle, VARIANT* newValue, uint32_t* error) {
  if (error == nullptr) return;
  std::shared_lock lock(gCurrentLock);
  if (gCurrent == nullptr) {
    *error = OPC_E_INVALIDHANDLE;
    return;
  }
  gCurrent->HandleWriteNotify(handle, newValue, error);
}

void COPCPROC::DisconnectProc(uint32_t /*clientCount*/) {}

void COPCPROC::DeviceReadProc(OpcItemHandle handle, VARIANT* value, uint16_t* quality, FILETIME* time) {
  if (quality == nullptr) return;
  std::shared_lock lock(gCurrentLock);
  if (gCurrent == nullptr) {
    *quality = QUALITY_BAD;
    return;
  }
  gCurrent->HandleDeviceRead(handle, value, quality, time);
}

// ---- Data-logging command ----

int COPCPROC::HandleUnknownItem(const std::string& itemName) {
  DataLoggingCommand command;
  switch (ParseDataLoggingCommand(itemName, command)) {
    case DataLoggingParse::NotACommand:
      return 0;
    case DataLoggingParse::Invalid:
      CLog::ShowLog("[Error][COPCPROC::HandleUnknownItem] bad data logging command", 1);
      return 0;
    case DataLoggingParse::Ok:
      break;
  }
  if (m_pDevList == nullptr) return 0;
  std::shared_ptr<CDeviceNode> device = m_pDevList->FindDeviceNode(command.deviceName);
  if (!device) return 0;
  return device->TriggerDataLogging(command.address, command.port, command.name, command.number);
}

// ---- Client write ----

void COPCPROC::HandleWriteNotify(OpcItemHandle handle, VARIANT* newValue, uint32_t* error) {
  ItemRef ref;
  switch (m_mapItems.Pin(handle, ref)) {
    case COPCItemMap::PinResult::NotFound:
      *error = OPC_E_INVALIDHANDLE;
      return;
    case COPCItemMap::PinResult::Gone:
      *error = static_cast<uint32_t>(E_FAIL);
      return;
    case COPCItemMap::PinResult::Pinned:
      break;
  }
  CTAG& tag = *ref.tag;
  CDeviceNode& device = *ref.device;
  if (newValue == nullptr) {
    *error = static_cast<uint32_t>(E_FAIL);
    return;
  }
  if (device.m_nProtocolVer.load() >= PROTOCOL_NAME_TAG) {
    WriteNameTag(tag, device, *newValue, error);
    return;
  }
  if (tag.m_nTagID != TAGID_NOT_WRITABLE && IsQualityUsable(device.GetQuality())) {
    WritePluginTag(tag, device, *newValue, error);
    return;
  }
  RefuseWrite(tag, device, error);
}

void COPCPROC::RefuseWrite(CTAG& tag, CDeviceNode& device, uint32_t* error) {
  *error = static_cast<uint32_t>(E_FAIL);
  // The client's value goes back to 0 in the tag's own type; the tag keeps
  // its value.
  uint16_t deviceQuality = device.GetQuality();
  VARIANT zero;
  VariantInit(&zero);
  DataTypeToVariantType(tag.m_nDataType, zero);
  tag.PublishInstead(zero, IsQualityUsable(deviceQuality) ? QUALITY_BAD : deviceQuality,
                     device.DeviceClockAt(LearnedNow()));
  VariantClear(&zero);
}

void COPCPROC::WritePluginTag(CTAG& tag, CDeviceNode& device, const VARIANT& newValue, uint32_t* error) {
  *error = 0;
  // The value the client sent goes to the device as it is, whatever the
  // device reports meanwhile; the tag keeps what the device last reported
  // until the device has taken the new value, and then holds the newer of
  // the two by when the server learned each.
  VARIANT value;
  if (!TypedClientValue(tag, newValue, value)) {
    VariantClear(&value);
    *error = static_cast<uint32_t>(E_FAIL);
    return;
  }

  // No lock is held from here on: the plug-in may take its connect and reply
  // time-outs.
  int handle = 0;
  int result = device.CreateTempPluginDevice(&handle);
  const bool created = result == 0;
  if (result == 0) result = device.ConnectTemp(handle);
  if (result == 0) {
    if (device.m_nSeries == SERIES_MIRRA)
      result = device.InitSlot(handle);
    else if (device.m_nSeries == SERIES_SLOTPARDO)
      result = device.InitSlotV2(handle);
  }
  // The write's request goes to the device from here on: a report read
  // later may hold what the device did since. The written value's time is
  // that moment on the device's clock, as its last frame set it: between
  // the request and the answer, on the clock of the item's other words.
  LearnedAt sentAt = kLearnedNever;
  if (result == 0) {
    sentAt = LearnedNow();
    result = device.SetTagValue(&tag, value, handle);
  }
  if (created) {
    device.DisconnectTemp(handle);
    device.RemoveTemp(handle);
  }

  if (result != 0) {
    *error = static_cast<uint32_t>(E_FAIL);
    CLog::ShowLog(StringFormat("Failed to write value to the device(%s:%s).Error message is '%s'.",
                               device.GetName().c_str(), device.GetConnStr().c_str(), ErrorCodeName(result).c_str()),
                  0);
    // The tag as it stands: what the device last reported, with its time.
    // Nothing goes out when the item shows it already.
    tag.PublishStatus(device.DeviceClockAt(LearnedNow()));
  } else if (tag.m_byChMode != CHTYPE_STATUS) {
    // value holds what was sent (a float cut to the device's precision). The
    // device took it, so the client is answered Good even where a report
    // read since stands instead; the item goes out with its own quality (a
    // slot or group that is down stays so).
    tag.StoreWrittenValue(value, device.DeviceClockAt(sentAt), sentAt);
  }
  VariantClear(&value);
}

void COPCPROC::WriteNameTag(CTAG& tag, CDeviceNode& device, const VARIANT& newValue, uint32_t* error) {
  if (!IsQualityUsable(device.GetQuality())) {
    *error = static_cast<uint32_t>(E_FAIL);
    return;
  }
  VARIANT value;
  if (!TypedClientValue(tag, newValue, value)) {
    VariantClear(&value);
    *error = static_cast<uint32_t>(E_FAIL);
    return;
  }
  FILETIME deviceTime{0, 0};
  LearnedAt sentAt = kLearnedNever;
  if (device.WriteNameTagValue(tag, value, deviceTime, sentAt) < 0) {
    VariantClear(&value);
    *error = static_cast<uint32_t>(E_FAIL);
    return;
  }
  *error = 0;
  // The device's clock when it took the value, as its acknowledgement says
  // (or as its last frame set it, when the acknowledgement has no time);
  // the item's own quality.
  const bool acknowledged = platform::FileTimeToTicks(deviceTime) != 0;
  tag.StoreWrittenValue(value, acknowledged ? deviceTime : device.DeviceClockAt(sentAt), sentAt);
  VariantClear(&value);
}

// ---- Client read from the device ----

void COPCPROC::HandleDeviceRead(OpcItemHandle handle, VARIANT* value, uint16_t* quality, FILETIME* time) {
  ItemRef ref;
  switch (m_mapItems.Pin(handle, ref)) {
    case COPCItemMap::PinResult::NotFound:
      *quality = QUALITY_BAD;
      return;
    case COPCItemMap::PinResult::Gone:
      return;  // as for an item without a tag: the cache stands
    case COPCItemMap::PinResult::Pinned:
      break;
  }
  CTAG& tag = *ref.tag;
  CDeviceNode& device = *ref.device;
  if (tag.m_nTagID == TAGID_NOT_WRITABLE || value == nullptr || time == nullptr) return;
  if (device.m_nProtocolVer.load() >= PROTOCOL_NAME_TAG) {
    ReadNameTag(tag, device, value, quality, time);
    return;
  }
  // The plug-in series answers from what the device last reported: what
  // the item shows, its value, quality and time.
  AnswerShown(tag, value, quality, time);
}

void COPCPROC::AnswerShown(const CTAG& tag, VARIANT* value, uint16_t* quality, FILETIME* time) {
  if (!tag.GetShown(*value, *quality, *time)) *quality = tag.GetEffectiveQuality();
}

void COPCPROC::ReadNameTag(CTAG& tag, CDeviceNode& device, VARIANT* value, uint16_t* quality, FILETIME* time) {
  // Nothing to ask: the item's own state (the device lost, the tag bad).
  if (tag.m_nQuality.load() == 0 || !IsQualityUsable(device.GetQuality())) {
    AnswerShown(tag, value, quality, time);
    return;
  }
  VARIANT answer;
  VariantInit(&answer);
  FILETIME deviceTime{0, 0};
  LearnedAt sentAt = kLearnedNever;
  if (device.ReadNameTagValue(tag, answer, deviceTime, sentAt) < 0) {
    VariantClear(&answer);
    *quality = QUALITY_BAD;
    return;
  }
  // The answer tells what the device held when it handled the request: the
  // tag takes it unless it holds a word the server learned since the
  // request went out, and an answer it refuses is not published. Without an
  // answer (a device that sends every change itself) nothing new is known.
  // The client gets what the item shows then: value, quality and time.
  if (answer.vt != VT_EMPTY) tag.SetValueWithTime(answer, deviceTime, sentAt);
  VariantClear(&answer);
  AnswerShown(tag, value, quality, time);
}
