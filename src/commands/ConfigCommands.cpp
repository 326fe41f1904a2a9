/*
 * Imports, exports and saves the whole configuration for the window or the web console.
 * ImportConfiguration, ExportConfiguration and SaveConfiguration each open a CommandScope, answer
 * Busy when WindowMustWait says so, check the context pointers and call BeforeEffect before doing
 * the work. Import runs in two passes: a CDBCONTROL in MODE_IMPORT checks the whole file on a job,
 * then every device is deleted and a CDBThread rebuilds the list while the caller waits on an
 * event. The File variants pass bytes through a temporary folder of their own, writing the upload
 * there or reading the export back as a download.
 */
#include "commands/ConfigCommands.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/Log.h"
#include "base/SharedDefs.h"
#include "commands/Jobs.h"
#include "config/ConfigTreeAdapter.h"
#include "config/DbControl.h"
#include "config/DbThread.h"
#include "devices/IODevList.h"
#include "platform/Event.h"
#include "platform/HomeFolder.h"
#include "platform/MainThread.h"

namespace commands {

namespace {

// A bound of a year, so the import wait below in effect lasts until the thread sets its event.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

// A folder of its own for a file the console hands over, removed with it.
class TempFolder {
 public:
  // mkdtemp replaces the XXXXXX and creates the folder with mode 0700. On failure m_path stays
  // empty and Made() is false.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  // Uses the error_code overload, so the destructor does not throw. The written file goes with the
  // folder on every return path.
  ~TempFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  bool Made() const { return !m_path.empty(); }
  std::string File(const std::string& name) const { return platform::JoinPath(m_path, name); }

 private:
  std::string m_path;
};

std::string LowerExtension(const std::string& name) {
  // Takes the text from the last dot, lowered: "Plant.XLSX" gives ".xlsx", "a.tar.gz" gives ".gz",
  // and a name with no dot gives "".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// A file name as a log line shows it: its last part, printable ASCII.
std::string ShownName(const std::string& name) {
  // Keeps what follows the last '/' or '\'; control and non-ASCII bytes become '_', so
  // "C:\x\Pl\nant.xls" gives "Pl_ant.xls".
  std::string shown = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '_';
  return shown;
}

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  // The search resumes after the inserted text, so a replacement that contains what is not
  // replaced again; an empty what returns early, which avoids an endless loop.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

Result ImportConfiguration(Context& context, const Actor& actor, const std::string& path, const std::string& name,
                           bool confirmed) {
  CommandScope scope;
  if (WindowMustWait(actor)) return Result::Busy(kAnotherCommandRuns);
  if (context.config == nullptr || context.devList == nullptr || context.dm == nullptr)
    return Result::Fail(kImportFailed, "the configuration is not open");
  // The question is asked only when devices exist; an empty list imports without asking.
  if (!confirmed && context.devList->GetDeviceCount() > 0) return Result::Confirm(kImportQuestion);

  // The whole file first, read as the import reads it, building nothing.
  bool whole = false;
  std::string error;
  RunJob([&] {
    // Exceptions from the check are caught inside the job, so they become the error text instead
    // of leaving RunJob.
    try {
      CDBCONTROL db(context.dm, nullptr, context.config, path, CDBCONTROL::MODE_IMPORT);
      whole = db.IsOpened() && db.CheckAll();
      error = db.LastError();
    } catch (const std::exception& e) {
      whole = false;
      error = e.what();
    }
  });
  if (!whole) {
    if (error.empty()) error = "the file cannot be read";
    // The temporary path becomes the name the user gave, in both the log and the answer's detail.
    error = Replaced(error, path, name);
    CLog::ShowLog("Import " + name + " failed: " + error, 1);
    Result refused = Result::Refuse(kImportFailed, "file");
    refused.detail = error;
    return refused;
  }
  // Reached only when the whole file passed the check, so a bad file leaves the devices untouched.
  BeforeEffect(&context, "import");

  if (context.tree != nullptr) context.tree->BeginReload();
  // Deletes from the front until the list is empty; a failed delete stops the loop instead of
  // spinning, and the remaining devices stay.
  while (context.devList->GetDeviceCount() > 0)
    if (!context.devList->DeleteDeviceAt(0)) break;
  platform::Event done;
  uint8_t result = 0;
  {
    // The thread clears the stop flag once the list is empty.
    CDBThread import(context.config, &result, path, context.dm, context.config);
    import.SetDoneEvent(&done);
    import.Start();
    // Events are processed while waiting; the block's end destroys the thread object before the
    // device count is read.
    platform::WaitWithEvents([&] { return done.IsSet(); }, kNoLimit);
  }
  const size_t devices = context.devList->GetDeviceCount();
  if (context.tree != nullptr) context.tree->EndReload();
  // result stays 0 unless the thread reports success. The thread did not clear the stop flag, so
  // it is cleared here.
  if (result == 0) {
    context.devList->m_bStopping = 0;
    return Result::Fail(kImportFailed, "the import stopped after it had begun; see the log");
  }
  // Example: 1 device logs "(1 device)", and 3 devices log "(3 devices)".
  LogChange(actor, StringFormat("imported %s (%zu %s)", name.c_str(), devices, devices == 1 ? "device" : "devices"));
  return Result::Ok();
}

Result ImportConfigurationFile(Context& context, const Actor& actor, const std::string& fileName,
                               const std::string& bytes, bool confirmed) {
  const std::string ext = LowerExtension(fileName);
  const std::string name = ShownName(fileName);
  auto refuse = [](const std::string& why) {
    Result refused = Result::Refuse(kImportFailed, "file");
    refused.detail = why;
    return refused;
  };
  // Extension, emptiness and size are checked, then the question is asked, all before anything is
  // written.
  if (ext != ".xls" && ext != ".xlsx" && ext != ".mdb") return refuse("the file is not an .xls, .xlsx or .mdb file");
  if (bytes.empty()) return refuse("the file is empty");
  if (bytes.size() > kMaxImportBytes) return refuse("the file is larger than 8 MiB");
  // With no device list the question is skipped, and ImportConfiguration then fails on the null
  // pointer check.
  if (!confirmed && context.devList != nullptr && context.devList->GetDeviceCount() > 0)
    return Result::Confirm(kImportQuestion);
  TempFolder folder;
  if (!folder.Made()) return Result::Fail(kImportFailed, "no temporary folder could be made");
  // The file's own name never becomes a path: only its kind is kept.
  const std::string path = folder.File("import" + ext);
  {
    // On a failed write the return removes the folder through its destructor, as it does after the
    // import.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) return Result::Fail(kImportFailed, "the file could not be written to a temporary folder");
  }
  // Passes confirmed as true because the question was already settled above, so it is not asked
  // twice.
  return ImportConfiguration(context, actor, path, name, true);
}

Result ExportConfiguration(Context& context, const Actor& actor, const std::string& path) {
  CommandScope scope;
  if (WindowMustWait(actor)) return Result::Busy(kAnotherCommandRuns);
  if (context.config == nullptr || context.dm == nullptr) return Result::Fail(kExportFailed, "no configuration");
  BeforeEffect(&context, "export");
  bool ok = false;
  std::string error;
  try {
    CDBCONTROL db(context.dm, context.config, nullptr, path, CDBCONTROL::MODE_EXPORT);
    // Export saves with SaveOrigin::Automatic, while SaveConfiguration uses SaveOrigin::User.
    ok = db.IsOpened() && db.SaveAll(CDBCONTROL::SaveOrigin::Automatic);
    if (!ok) error = db.LastError();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ok) {
    CLog::ShowLog("Export " + path + ": " + error, 1);
    return Result::Fail(kExportFailed, error);
  }
  LogChange(actor, "exported the configuration as " + ShownName(path));
  return Result::Ok(kExportDone);
}

Result ExportConfigurationFile(Context& context, const Actor& actor, const std::string& format) {
  // Only the exact lower-case "xlsx" or "mdb" is accepted, unlike the import's lowered extension.
  if (format != "xlsx" && format != "mdb") return Result::Refuse(kUnknownExportFormat, "format");
  TempFolder folder;
  if (!folder.Made()) return Result::Fail(kExportFailed, "no temporary folder could be made");
  const std::string path = folder.File("OPC." + format);
  Result result = ExportConfiguration(context, actor, path);
  if (!result.IsDone()) {
    // Puts the shown file name in place of the temporary path in the failure detail.
    result.detail = Replaced(result.detail, path, "OPC." + format);
    return result;
  }
  std::ifstream in(path, std::ios::binary);
  // The whole file is read into memory before the folder is removed on return.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // istreambuf_iterator stops at end of file and sets eof, so only a failure without eof counts as
  // a read error.
  if (!in.good() && !in.eof()) return Result::Fail(kExportFailed, "the exported file could not be read");
  result.download = Download{"OPC." + format,
                             format == "xlsx" ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                                              : "application/vnd.sqlite3",
                             std::move(content)};
  return result;
}

Result SaveConfiguration(Context& context, const Actor& actor) {
  CommandScope scope;
  if (WindowMustWait(actor)) return Result::Busy(kAnotherCommandRuns);
  if (context.config == nullptr || context.dm == nullptr) return Result::Fail(kSaveFailed, "no configuration");
  BeforeEffect(&context, "save");
  // Always homeFolder/OPC.mdb; unlike the access commands, there is no fallback when homeFolder is
  // empty.
  const std::string path = platform::JoinPath(context.homeFolder, "OPC.mdb");
  bool ok = false;
  std::string error;
  try {
    CDBCONTROL db(context.dm, context.config, nullptr, path, CDBCONTROL::MODE_CREATE);
    ok = db.IsOpened() && db.SaveAll(CDBCONTROL::SaveOrigin::User);
    if (!ok) error = db.LastError();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ok) {
    CLog::ShowLog("Save " + path + ": " + error, 1);
    return Result::Fail(kSaveFailed, error);
  }
  LogChange(actor, "saved the configuration to OPC.mdb");
  return Result::Ok(kSaveDone);
}

}  // namespace commands
