/*
 * Carries out the install launcher's steps. It stops the service through systemctl, picks the
 * newest product package in the start folder or its package sub-folder, and reinstalls it with
 * apt-get. Each program runs from an argument vector and is waited for. RunInstall keeps going
 * after a failed step and reports the overall failure at the end. Messages go to stdout and are
 * flushed per line, so they appear in order with the children's output.
 */
#include "launcher/Install.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/HomeFolder.h"
#include "platform/Process.h"
#include "platform/SystemService.h"

namespace launcher {

namespace {

// systemctl's exit code for a unit it does not know.
constexpr int kUnitNotLoaded = 5;
// Only the service stop is bounded; the reinstall runs with no time-out.
constexpr auto kStopTimeout = std::chrono::minutes(5);

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool IsProductPackage(const std::string& name) {
  const std::string suffix = ".deb";
  // The name needs at least one character between prefix and suffix: "corvelopc_.deb" is 14
  // characters and is rejected, since more than 14 are required.
  return name.size() > std::string(kPackagePrefix).size() + suffix.size() && name.rfind(kPackagePrefix, 0) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int RunAndWait(const std::vector<std::string>& argv) {
  const platform::ProcessResult result = platform::RunProcess(argv, platform::kNoTimeout, false);
  // A normal exit returns its code, nonzero included.
  if (result.status == platform::ProcessResult::Status::kExited) return result.code;
  Say(result.status == platform::ProcessResult::Status::kNotStarted
          ? result.error
          : argv[0] + " ended on signal " + std::to_string(result.code));
  // Both a failed start and a death by signal map to kNotStarted.
  return kNotStarted;
}

int StopServiceQuietly() {
  const std::string unit = platform::ServiceUnitName(kServiceName);
  Say("Stopping the service " + std::string(kServiceName));
  const platform::ProcessResult result = platform::Systemctl({"stop", unit}, kStopTimeout);
  if (result.Succeeded()) return 0;
  // Treated as success, so a machine without the service still gets the package installed.
  if (result.status == platform::ProcessResult::Status::kExited && result.code == kUnitNotLoaded) {
    Say("The service " + std::string(kServiceName) + " is not installed; nothing to stop");
    return 0;
  }
  Say("The service could not be stopped: " + result.Describe());
  // Anything other than a normal exit maps to kNotStarted.
  return result.status == platform::ProcessResult::Status::kExited ? result.code : kNotStarted;
}

std::string FindProductPackage(const std::string& folder) {
  std::vector<std::filesystem::path> found;
  // A missing sub-folder only sets ec, which ends that loop with nothing found.
  for (const std::string& where : {folder, platform::JoinPath(folder, kPackageFolder)}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
      if (IsProductPackage(it->path().filename().string()) && it->is_regular_file(ec)) found.push_back(it->path());
    }
  }
  if (found.empty()) return std::string();
  // corvelopc_1.9.0 before corvelopc_1.15.0.
  auto newest = std::max_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // strverscmp compares digit runs as numbers, where plain string order would put 1.9 above
    // 1.15.
    return ::strverscmp(a.filename().c_str(), b.filename().c_str()) < 0;
  });
  // An absolute path, so apt-get reads the argument as a file rather than a package name.
  return std::filesystem::absolute(*newest).lexically_normal().string();
}

std::vector<std::string> ReinstallCommand(const std::string& packagePath) {
  // A site's edited configuration files are kept without a question.
  return {"apt-get",
          "install",
          "--reinstall",
          "--allow-downgrades",
          "--yes",
          "-o",
          "Dpkg::Options::=--force-confdef",
          "-o",
          "Dpkg::Options::=--force-confold",
          packagePath};
}

int RunInstall(const std::string& folder) {
  bool failed = false;
  // A failed stop is recorded, but the reinstall is still tried.
  if (StopServiceQuietly() != 0) failed = true;

  const std::string package = FindProductPackage(folder);
  if (package.empty()) {
    Say("No product package " + std::string(kPackagePrefix) + "*.deb in " + folder + " or " +
        platform::JoinPath(folder, kPackageFolder) + "; the installed product is left as it is");
    failed = true;
  } else {
    Say("Reinstalling " + package);
    const int code = RunAndWait(ReinstallCommand(package));
    if (code != 0) {
      Say("Reinstalling the product package failed (" +
          (code == kNotStarted ? std::string("apt-get did not run") : "exit code " + std::to_string(code)) + ")");
      failed = true;
    }
  }

  // Printed on every run and has no effect on the result.
  Say("OPC Core Components: there is no such package on Linux (OPC UA needs none); skipped");
  Say(failed ? "Install failed" : "Install done");
  return failed ? 1 : 0;
}

}  // namespace launcher
