/*
 * Writes raw frames to files named after the local time, in the dump folder. One mutex serialises
 * trimming, naming and writing. The folder is trimmed before each write so that, with the new
 * file, it holds at most kMaxDumpFiles dumps.
 */
#include "FrameDump.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/Globals.h"
#include "base/SharedDefs.h"
#include "platform/TimeUtil.h"

namespace fs = std::filesystem;

namespace RTU_PROTOCOL {

namespace {

std::mutex gDumpMutex;

// Drops the oldest dumps until fewer than the cap remain.
void TrimFolder(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".ini") continue;
    files.emplace_back(entry.last_write_time(ec), entry.path());
  }
  // Example: 200 dumps give excess 1, so 199 remain and the new file makes 200.
  if (files.size() < kMaxDumpFiles) return;
  // Pairs sort by write time first, so the oldest dumps come first.
  std::sort(files.begin(), files.end());
  const size_t excess = files.size() - kMaxDumpFiles + 1;
  for (size_t i = 0; i < excess; ++i) fs::remove(files[i].second, ec);
}

}  // namespace

std::string DumpFolder() { return HomeFile("Debug"); }

void DumpReceivedFrame(const uint8_t* bytes, size_t count) {
  std::lock_guard lock(gDumpMutex);
  std::error_code ec;
  const fs::path folder(DumpFolder());
  fs::create_directories(folder, ec);
  // Creation errors go into ec, so this check decides whether to write at all.
  if (!fs::is_directory(folder, ec)) return;
  TrimFolder(folder);
  const SYSTEMTIME t = platform::GetLocalTimeNow();
  const std::string stem = StringFormat("%d_%d_%d %d_%d_%d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  fs::path file = folder / (stem + ".ini");
  // Tries "stem (2).ini" upward. After 9999 the last name is reused and truncated.
  for (int n = 2; fs::exists(file, ec) && n < 10000; ++n) file = folder / StringFormat("%s (%d).ini", stem.c_str(), n);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
}

}  // namespace RTU_PROTOCOL
