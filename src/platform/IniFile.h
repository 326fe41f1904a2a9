#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

// Read-only view of an INI file with the usual Windows profile rules:
// section and key names compare without regard to case, the first
// occurrence of a key wins, blank lines and lines starting with ';' or '#'
// are ignored, whitespace around names and values is trimmed and a value
// wrapped in matching quotes loses them. A missing or unreadable file reads
// as empty.
class IniFile {
 public:
  IniFile() = default;
  explicit IniFile(const std::string& path);

  bool Load(const std::string& path);
  void LoadFromText(const std::string& text);
  bool IsLoaded() const { return m_loaded; }
  const std::string& Path() const { return m_path; }

  bool SectionExists(const std::string& section) const;
  std::vector<std::string> Sections() const;
  // Keys of a section in file order.
  std::vector<std::string> SectionKeys(const std::string& section) const;
  // Key/value pairs of a section in file order.
  std::vector<std::pair<std::string, std::string>> SectionValues(const std::string& section) const;

  bool ValueExists(const std::string& section, const std::string& key) const;
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // Decimal, or hexadecimal with a "0x" or "$" prefix; the default when the
  // value is missing or not a whole number.
  int ReadInteger(const std::string& section, const std::string& key, int def) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const Section* Find(const std::string& section) const;

  std::string m_path;
  bool m_loaded = false;
  std::vector<Section> m_sections;
};

// Parses a whole integer the way the INI reader does; false when the text is
// not one.
bool ParseIniInteger(const std::string& text, int& out);

}  // namespace platform
