#pragma once

// The one dispatch of the name-tag protocol: a received frame's function
// code selects its message class, which parses, applies and acknowledges it;
// an acknowledgement (10000) goes to the request waiting for it or continues
// the add-tag exchange. Runs on the thread that dispatches the device's
// frames (its worker, or the main thread while no device is bound). The
// frame stays the caller's.

#include <string>

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

// device: the device bound to the connection, or null (then devList serves
// Device Info); readAt: when the server read the frame, the time of every
// value it gives the tags. E_FAIL when the message failed or was refused.
HRESULT ExecuteRtuCommand(IRtuDeviceList* devList, IRtuDevice* device, ConnectionPtr connection, const uint8_t* frame,
                          int length, LearnedAt readAt);

// An acknowledgement of a follow-up request of the add-tag exchange or of
// the dialog's tag-name query, by its echoed code.
HRESULT HandleAddTagMsg(IRtuDevice& device, uint16_t echoedCode, const uint8_t* frame, size_t size);

// The tag dialog's query of one channel's description (its own thread;
// waits for the acknowledgement).
HRESULT QueryTagName(IRtuDevice& device, ConnectionPtr connection, uint8_t slot, uint16_t uniqueId, std::string& text);

}  // namespace RTU_PROTOCOL
