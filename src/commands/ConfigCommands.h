#pragma once

// The commands of the configuration: Import and Export of the device list
// (.mdb, .xlsx, and .xls to import), and saving the configuration now.
//
// An import reads and checks its whole file first, without touching the
// tree: a file that cannot be read whole (broken, foreign, a bad row)
// leaves the tree, OPC.mdb and the items as they were ("Import failed!",
// the reason in the log). Only a whole file replaces the tree: the device
// workers and the listeners stop, every device goes, the file's devices
// are built, the listeners open again.
//
// The save is the stop's: the whole tree written into a new file that
// replaces OPC.mdb only once it is complete, without stopping anything.

#include <string>

#include "commands/Actor.h"
#include "commands/Context.h"
#include "commands/Result.h"

namespace commands {

inline constexpr const char* kImportFailed = "Import failed!";
inline constexpr const char* kImportQuestion = "Are you sure want to replace all Devices with the imported ones?";
inline constexpr const char* kExportDone = "Export successfully!";
inline constexpr const char* kExportFailed = "Export failed!";
inline constexpr const char* kSaveDone = "Save successfully!";
inline constexpr const char* kSaveFailed = "Save failed!";
inline constexpr const char* kUnknownExportFormat = "The format is \"xlsx\" or \"mdb\"";

// The largest file the console's import takes.
inline constexpr size_t kMaxImportBytes = 8 * 1024 * 1024;

// Imports the file at path (shown as name in the log). A tree with devices
// is replaced only when confirmed (the window's file choice is its
// confirmation).
Result ImportConfiguration(Context& context, const Actor& actor, const std::string& path, const std::string& name,
                           bool confirmed);
// The console's: the file's bytes as uploaded, its name (for its kind:
// .xls, .xlsx or .mdb, and the log).
Result ImportConfigurationFile(Context& context, const Actor& actor, const std::string& fileName,
                               const std::string& bytes, bool confirmed);

// Writes the configuration to path (.mdb when the path holds ".mdb", else
// .xlsx). Done with "Export successfully!", or Failed "Export failed!"
// with the reason (also logged).
Result ExportConfiguration(Context& context, const Actor& actor, const std::string& path);
// The console's: "xlsx" or "mdb", answered as a download.
Result ExportConfigurationFile(Context& context, const Actor& actor, const std::string& format);

// Writes OPC.mdb now.
Result SaveConfiguration(Context& context, const Actor& actor);

}  // namespace commands
