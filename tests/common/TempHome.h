#pragma once

// A temporary home folder for one test: CORVELOPC_HOME points at it while the
// object lives, and the folder is removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace corvel_test {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-home-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    m_path = made ? std::string(made) + "/" : std::string();
    const char* old = std::getenv("CORVELOPC_HOME");
    m_hadOld = old != nullptr;
    if (old) m_old = old;
    ::setenv("CORVELOPC_HOME", m_path.c_str(), 1);
  }
  ~TempHome() {
    if (m_hadOld)
      ::setenv("CORVELOPC_HOME", m_old.c_str(), 1);
    else
      ::unsetenv("CORVELOPC_HOME");
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Folder with a trailing '/'.
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + name; }

  void Write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
    std::ofstream(File(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string m_path;
  std::string m_old;
  bool m_hadOld = false;
};

}  // namespace corvel_test
