#pragma once

// When the server learned a device's word about a value: a report when its
// last byte reached this machine (however long it then waited in the socket
// for the program to read it), a written value when its request went to the
// device. A tag holds the newest word it was given
// (see CTAG), so that a report still queued from before a write cannot
// undo the write, and a write answered after the device reported a change
// since cannot hide that change. The clock is monotonic: setting the system
// time reorders nothing.

#include <chrono>

using LearnedAt = std::chrono::steady_clock::time_point;

inline LearnedAt LearnedNow() { return std::chrono::steady_clock::now(); }

// Older than every word: a value the server made up itself (the zero of a
// tag loaded from the configuration) gives way to any word of the device.
constexpr LearnedAt kLearnedNever{};
