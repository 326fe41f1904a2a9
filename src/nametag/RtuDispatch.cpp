/*
 * Routes each received frame of the name-tag protocol. ExecuteRtuCommand checks the frame's
 * layout, answers a malformed one with a wrong-size frame, sends acknowledgements to RouteAck, and
 * builds every other frame's message class through MakeMessage, running its receive, handle and
 * acknowledge steps in that order. RouteAck first hands an acknowledgement to a write or value
 * request waiting under its sequence number in the device's pending list. Otherwise it passes it,
 * by its echoed code, to HandleAddTagMsg, which steps the add-tag exchange held in the device
 * state (slot names, tag names, start updating) or completes the tag-name query that QueryTagName
 * registered before writing.
 */
#include "RtuDispatch.h"

#include <memory>

#include "AckNotSupportTag.h"
#include "AddNameTag.h"
#include "AddTagMsg.h"
#include "DelAllTag.h"
#include "DelNameTag.h"
#include "DeviceInfoMsg.h"
#include "FrameDump.h"
#include "GetTagNameMsg.h"
#include "Heartbeat.h"
#include "UpdateHeartbeat.h"
#include "UpdateNameTag.h"
#include "UpdateNameTagValue.h"
#include "UpdateTagChannelTypeMsg.h"
#include "UpdateTagMsg.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "base/WireBytes.h"

namespace RTU_PROTOCOL {

namespace {

// Any code not listed, including the server's own request codes, gets a CAckNotSupportTag. Device
// Info is built with the device list rather than the device, because the device may still be null;
// both Device Info codes share one class and the code tells them apart.
std::unique_ptr<CReadMsg> MakeMessage(IRtuDeviceList* devList, IRtuDevice* device, const ConnectionPtr& connection,
                                      const uint8_t* frame, int length, LearnedAt readAt, uint16_t code) {
  switch (code) {
    case FC_DEVICE_INFO:
    case FC_DEVICE_INFO_TZ:
      return std::make_unique<CDeviceInfoMsg>(connection, devList, frame, length, readAt, code);
    case FC_HEARTBEAT:
      return std::make_unique<CHeartbeat>(connection, device, frame, length, readAt);
    case FC_UPDATE_HEARTBEAT:
      return std::make_unique<CUpdateHeartbeat>(connection, device, frame, length, readAt);
    case FC_ADD_NAME_TAG:
      return std::make_unique<CAddNameTag>(connection, device, frame, length, readAt);
    case FC_DEL_NAME_TAG:
      return std::make_unique<CDelNameTag>(connection, device, frame, length, readAt);
    case FC_UPDATE_NAME_TAG:
      return std::make_unique<CUpdateNameTag>(connection, device, frame, length, readAt);
    case FC_UPDATE_NAME_TAG_VALUE:
      return std::make_unique<CUpdateNameTagValue>(connection, device, frame, length, readAt);
    case FC_DEL_ALL_TAGS:
      return std::make_unique<CDelAllTag>(connection, device, frame, length, readAt);
    case FC_ADD_TAG:
      return std::make_unique<CAddTagMsg>(connection, device, frame, length, readAt);
    case FC_UPDATE_TAG:
      return std::make_unique<CUpdateTagMsg>(connection, device, frame, length, readAt);
    case FC_UPDATE_TAG_CHANNEL_TYPE:
      return std::make_unique<CUpdateTagChannelTypeMsg>(connection, device, frame, length, readAt);
    default:
      return std::make_unique<CAckNotSupportTag>(connection, device, frame, length, readAt);
  }
}

// A frame whose own length field disagrees with its size: answered with the
// wrong-size frame when its header can be read, and dumped.
HRESULT RefuseMalformed(const ConnectionPtr& connection, const uint8_t* frame, int length) {
  // Logs before any check, so even a null or empty frame leaves an error line; only a frame
  // holding a full 12-byte header, with a connection present, gets a reply.
  ShowLog("[Error][ExecuteRtuCommand] fail - The frame size is wrong", 1);
  if (frame == nullptr || length <= 0) return E_FAIL;
  DumpReceivedFrame(frame, static_cast<size_t>(length));
  if (length >= kHeaderSize && connection) {
    // The reply reuses the received header, so it echoes the frame's sequence number; BuildFrame
    // sets function 9998, length field 6 and a new CRC, making a 14-byte frame.
    const std::vector<uint8_t> ack = BuildFrame(HEADER::FromFrame(frame), FC_WRONG_BUFFER_SIZE, nullptr, 0);
    try {
      // A failed send is swallowed: the frame is refused with E_FAIL either way.
      connection->Send(ack.data(), ack.size());
    } catch (...) {
    }
  }
  return E_FAIL;
}

HRESULT RouteAck(IRtuDevice* device, const uint8_t* frame, int length) {
  if (device == nullptr) return E_FAIL;
  // The sequence at offset 8 is the one the acknowledged request was sent with.
  const uint16_t sequence = ReadU16LE(frame + 8);
  // Take removes the first matching request even when its code is not one of the three below; such
  // an acknowledgement then goes on to the add-tag handling.
  if (auto pending = device->GetRtuState().PendingWrites().Take(sequence)) {
    const uint16_t code = pending->GetFunctionCode();
    if (code == FC_WRITE_NAME_TAG || code == FC_WRITE_TAG_VALUE || code == FC_GET_TAG_VALUE) {
      // Deliver copies the frame, so the caller keeps its buffer; the waiting thread parses the
      // copy.
      pending->Deliver(frame, static_cast<size_t>(length));
      return E_FAIL;
    }
  }
  // An acknowledgement without its echoed code is too short to route.
  if (length < kMinFrameSize + 2) return E_FAIL;
  // The echoed code is the payload's first u16, at offset 12, right after the header.
  HandleAddTagMsg(*device, ReadU16LE(frame + 12), frame, static_cast<size_t>(length));
  return E_FAIL;
}

}  // namespace

HRESULT ExecuteRtuCommand(IRtuDeviceList* devList, IRtuDevice* device, ConnectionPtr connection, const uint8_t* frame,
                          int length, LearnedAt readAt) {
  // An inactive device takes no more frames; a null device passes, so Device Info can arrive
  // before a device is bound.
  if (device && !device->IsActive()) return E_FAIL;
  // A negative length is checked as zero, so it fails the size test instead of turning into a huge
  // size_t.
  if (!IsWellFormedFrame(frame, static_cast<size_t>(length < 0 ? 0 : length)))
    return RefuseMalformed(connection, frame, length);
  const uint16_t code = ReadU16LE(frame + 10);
  if (code == FC_ACK) return RouteAck(device, frame, length);

  if (code == FC_ADD_TAG && device) device->GetRtuState().DeleteAddTagMsg();  // a new Add Tag ends an unfinished one
  std::unique_ptr<CReadMsg> msg = MakeMessage(devList, device, connection, frame, length, readAt, code);
  // The cast holds because MakeMessage builds a CAddTagMsg for FC_ADD_TAG; with no device the Add
  // Tag runs like any other message and is freed on return.
  CAddTagMsg* addTag = code == FC_ADD_TAG && device ? static_cast<CAddTagMsg*>(msg.get()) : nullptr;
  if (addTag) {
    // The device owns the exchange from here; the follow-up acknowledgements
    // find it there.
    device->GetRtuState().SetAddTagMsg(std::unique_ptr<CAddTagMsg>(static_cast<CAddTagMsg*>(msg.release())));
  }
  // After the release msg is empty, so the run goes through the pointer the state now owns.
  CReadMsg* run = addTag ? addTag : msg.get();
  // The three steps run in order and a negative result skips the rest.
  const bool ok = run->LogReceive() >= 0 && run->HandleFrame() >= 0 && run->AfterAck() >= 0;
  if (addTag) {
    // On success the Add Tag stays in the device state, where HandleAddTagMsg finds it for the
    // follow-up acknowledgements.
    if (ok) return S_OK;
    // Deleted only while the state still holds this same object, so an Add Tag that replaced it
    // meanwhile is left alone.
    if (device->GetRtuState().GetAddTagMsg() == addTag) device->GetRtuState().DeleteAddTagMsg();
    return E_FAIL;
  }
  return ok ? S_OK : E_FAIL;
}

// A missing exchange or request returns S_OK and the acknowledgement is ignored; an echoed code
// not handled here returns E_FAIL.
HRESULT HandleAddTagMsg(IRtuDevice& device, uint16_t echoedCode, const uint8_t* frame, size_t size) {
  CRtuDeviceState& state = device.GetRtuState();
  CAddTagMsg* addTag = state.GetAddTagMsg();
  switch (echoedCode) {
    case FC_GET_SLOT_NAME: {
      if (addTag == nullptr || addTag->GetSlotNameMsg() == nullptr) return S_OK;
      CGetSlotNameMsg* request = addTag->GetSlotNameMsg();
      request->SetAckEvent(frame, size);
      // A failed parse of the acknowledgement is only logged; the exchange still moves on to the
      // next request.
      if (request->HandleAck() < 0) ShowLog("[Error][CDEVICERTU::HandleAddTagMsg] fail - Get slot name", 1);
      HRESULT rc;
      // Tag names are asked next when the Add Tag holds such a request; otherwise the tags are
      // built from the slot names alone and Start Updating is sent.
      if (CGetTagNameMsg* names = addTag->GetTagNameMsg()) {
        rc = names->Write();
      } else {
        addTag->BuildTags();
        rc = addTag->GetStartUpdateTagMsg()->Write();
      }
      // A failed write ends the exchange, since no acknowledgement will come to continue it.
      if (rc < 0) state.DeleteAddTagMsg();
      return S_OK;
    }
    case FC_GET_TAG_NAME: {
      if (addTag && addTag->GetTagNameMsg()) {
        CGetTagNameMsg* request = addTag->GetTagNameMsg();
        request->SetAckEvent(frame, size);
        if (request->HandleAck() < 0) ShowLog("[Error][CDEVICERTU::HandleAddTagMsg] fail - Get tag name", 1);
        addTag->BuildTags();
        if (addTag->GetStartUpdateTagMsg()->Write() < 0) state.DeleteAddTagMsg();
        return S_OK;
      }
      // No add-tag exchange asked for names, so this answers the dialog's query; taking it clears
      // the slot, so a second acknowledgement finds nothing.
      if (auto query = state.TakeNameQuery()) query->Deliver(frame, size);
      return S_OK;
    }
    case FC_START_UPDATING: {
      if (addTag == nullptr) return S_OK;
      CStartUpdateTagMsg* request = addTag->GetStartUpdateTagMsg();
      request->SetAckEvent(frame, size);
      if (request->HandleAck() < 0) ShowLog("[Error][CDEVICERTU::HandleAddTagMsg] fail - Start update", 1);
      // Start Updating is the last step: the exchange ends here whether or not its acknowledgement
      // parsed.
      state.DeleteAddTagMsg();
      return S_OK;
    }
    default:
      return E_FAIL;
  }
}

HRESULT QueryTagName(IRtuDevice& device, ConnectionPtr connection, uint8_t slot, uint16_t uniqueId, std::string& text) {
  // The request lives on this thread's stack for the whole wait inside Write.
  CGetTagNameMsg request(std::move(connection), &device, true);
  request.AddTagNameRequest(slot, uniqueId);
  CRtuDeviceState& state = device.GetRtuState();
  // Registered before Write so that an acknowledgement arriving on the dispatch thread during the
  // wait finds the exchange.
  state.SetNameQuery(request.GetExchange());
  HRESULT rc = request.Write();
  // Cleared after the wait whatever its outcome, so a later acknowledgement finds no query.
  state.TakeNameQuery();
  // Exactly one slot request must have been made; only the description is returned, and the on,
  // off and unit texts are dropped.
  if (rc < 0 || request.GetSlotRequestCount() != 1) return E_FAIL;
  std::string desc, on, off, unit;
  if (request.FindTagName(slot, uniqueId, desc, on, off, unit) < 0) return E_FAIL;
  text = desc;
  return S_OK;
}

}  // namespace RTU_PROTOCOL
