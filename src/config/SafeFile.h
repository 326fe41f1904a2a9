#pragma once

// Replacing a file so that a failed or killed writer never leaves it half
// written: the new content is built in a file beside it, flushed to disk and
// renamed over it in one step.

#include <string>

namespace config_file {

// The file the new content of target is built in: same folder, so that the
// rename stays on one file system.
std::string BuildingPath(const std::string& target);

// Removes a file and the journal SQLite may have left beside it.
void RemoveWithJournal(const std::string& path);

// Flushes the file's data to disk.
bool SyncFile(const std::string& path, std::string& error);

// Renames from over to, then flushes the folder so that the rename lasts.
bool ReplaceFile(const std::string& from, const std::string& to, std::string& error);

// Copies a file, overwriting the destination.
bool CopyFile(const std::string& from, const std::string& to, std::string& error);

// The folder of a path ("" when it names none).
std::string FolderOf(const std::string& path);

}  // namespace config_file
