#pragma once

// Stand-ins for outside programs (systemctl, apt-get, ...) in a folder of
// their own, put first on PATH or named directly. Each call is appended to
// "calls.log" in that folder as "<name> [arg1] [arg2] ...", one line per
// call, so that argument boundaries show. For a call whose first argument
// is <verb>, the file "<name>.<verb>.out" (when present) is printed and
// "<name>.<verb>.exit" (when present) holds the exit code.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvel_test {

class FakeTools {
 public:
  FakeTools() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-fakes-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    m_dir = made ? std::string(made) : std::string();
  }
  ~FakeTools() {
    if (m_putOnPath) ::setenv("PATH", m_oldPath.c_str(), 1);
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& Dir() const { return m_dir; }
  std::string PathOf(const std::string& name) const { return m_dir + "/" + name; }

  // Writes the fake program; returns its path.
  std::string Add(const std::string& name) {
    const std::string path = PathOf(name);
    std::ofstream(path) << "#!/bin/sh\n"
                        << "dir='" << m_dir << "'\n"
                        << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                        << "printf '\\n'; } >> \"$dir/calls.log\"\n"
                        << "verb=\"$1\"\n"
                        << "[ -f \"$dir/" << name << ".$verb.out\" ] && cat \"$dir/" << name << ".$verb.out\"\n"
                        << "[ -f \"$dir/" << name << ".$verb.exit\" ] && exit \"$(cat \"$dir/" << name
                        << ".$verb.exit\")\"\n"
                        << "exit 0\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  void SetOutput(const std::string& name, const std::string& verb, const std::string& text) const {
    std::ofstream(PathOf(name + "." + verb + ".out")) << text;
  }
  void SetExit(const std::string& name, const std::string& verb, int code) const {
    std::ofstream(PathOf(name + "." + verb + ".exit")) << code;
  }

  // Puts the folder first on PATH while this object lives.
  void PutFirstOnPath() {
    const char* old = std::getenv("PATH");
    m_oldPath = old ? old : "/usr/bin:/bin";
    m_putOnPath = true;
    ::setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
  }

  std::vector<std::string> Calls() const {
    std::ifstream in(PathOf("calls.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string m_dir;
  std::string m_oldPath;
  bool m_putOnPath = false;
};

}  // namespace corvel_test
