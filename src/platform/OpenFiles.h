#pragma once

// The process's descriptors. Every connection of a listener holds one, and
// the usual soft limit (1024) is used up by a few hundred idle connections on
// each port; the hard limit is what the system allows. A process that runs
// out of them entirely cannot even start a thread's event loop, so the
// listeners leave a reserve free for what the program opens itself (files,
// the wake-ups of event loops, the plug-ins' connections).

#include <string>

namespace platform {

constexpr int kDescriptorReserve = 128;

// Raises the soft open-file limit to the hard limit. Returns the soft limit
// in force afterwards; error says why it could not be raised (empty when it
// was, or when it was there already).
long RaiseOpenFileLimit(std::string& error);

// The descriptor just opened lies in the reserve: fewer than
// kDescriptorReserve numbers are left above it below the limit. (The
// system hands out the lowest free number, so every one below it is taken.)
bool InDescriptorReserve(int descriptor);

}  // namespace platform
