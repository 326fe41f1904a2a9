#pragma once

// Raw dumps of name-tag frames that were refused or failed: one file per
// frame in the "Debug" folder of the home folder, named after the local
// time ("y_m_d h_m_s.ini", with " (n)" added when that name is taken). The
// folder keeps at most kMaxDumpFiles dumps: the oldest goes first. A dump
// that cannot be written is skipped silently.

#include <cstddef>
#include <cstdint>
#include <string>

namespace RTU_PROTOCOL {

constexpr size_t kMaxDumpFiles = 200;

// The dump folder (home folder + "Debug").
std::string DumpFolder();
void DumpReceivedFrame(const uint8_t* bytes, size_t count);

}  // namespace RTU_PROTOCOL
