#pragma once

// Pieces every file of DEV_* exports uses: the call trace, the pointer check
// and the guarded body that works on one checked connection.

#include "DevError.h"
#include "ModelDescriptor.h"
#include "ModuleList.h"
#include "DebugSwitch.h"
#include "Trace.h"

namespace corvel::plugin {

inline const ModelDescriptor& Model() { return ThisModel(); }

inline void TraceCall(const char* function, int hConnection) {
  if (const char* name = Model().traceName; name != nullptr && TraceSwitchOn())
    Trace("%s: %s(%d)", name, function, hConnection);
}
inline void TraceCall(const char* function) {
  if (const char* name = Model().traceName; name != nullptr && TraceSwitchOn()) Trace("%s: %s()", name, function);
}

template <class Pointer>
void Require(Pointer* pointer) {
  if (pointer == nullptr) Raise(DEV_FUNCTION_FAIL);
}

template <class Work>
int OnModule(int hConnection, Work&& work) {
  return Guarded([&] { WithModule(hConnection, work); });
}

}  // namespace corvel::plugin
