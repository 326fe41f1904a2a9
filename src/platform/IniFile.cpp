/*
 * Loads an INI-style file into an ordered list of sections, each an ordered list of key/value
 * pairs, and answers lookups on it. Load reads the whole file and passes the text to LoadFromText,
 * which does all the parsing; both clear earlier contents first. Section and key names are matched
 * without regard to case, and when a section or key repeats, the first occurrence wins.
 * ReadInteger reads values through ParseIniInteger, which accepts decimal and hex forms.
 */
#include "platform/IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/StringUtil.h"

namespace platform {

IniFile::IniFile(const std::string& path) { Load(path); }

bool IniFile::Load(const std::string& path) {
  m_path = path;
  m_sections.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A file that can't be opened leaves no sections, so every read returns its default.
    m_loaded = false;
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  LoadFromText(buffer.str());
  return true;
}

void IniFile::LoadFromText(const std::string& text) {
  m_sections.clear();
  m_loaded = true;
  Section* current = nullptr;
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    // A UTF-8 byte order mark is stripped, but only at the start of the first line.
    if (first && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    std::string t = Trim(line);
    // Lines starting with ';' or '#' are comments.
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      auto close = t.find(']');
      // If the ']' is missing, the rest of the line is the name. "[ Main ]" gives "Main".
      std::string name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      current = nullptr;
      // A repeated header reopens the earlier section, so its keys merge: "[A]" with x=1 and later
      // "[a]" with y=2 give one section "A" holding x and y.
      for (auto& s : m_sections)
        if (EqualsNoCase(s.name, name)) current = &s;
      if (current == nullptr) {
        m_sections.push_back({name, {}});
        current = &m_sections.back();
      }
      continue;
    }
    // Keys that come before any section header are ignored.
    if (current == nullptr) continue;
    auto eq = t.find('=');
    // A line without '=' is a key with an empty value.
    std::string key = Trim(eq == std::string::npos ? t : t.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : Trim(t.substr(eq + 1));
    // One matching pair of outer quotes is removed: "\"a b\"" gives a b. Mismatched quotes are
    // kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key.empty()) continue;
    bool seen = false;
    for (auto& kv : current->values)
      if (EqualsNoCase(kv.first, key)) seen = true;
    // For a repeated key, the first value wins.
    if (!seen) current->values.emplace_back(key, value);
  }
}

const IniFile::Section* IniFile::Find(const std::string& section) const {
  for (auto& s : m_sections)
    if (EqualsNoCase(s.name, section)) return &s;
  return nullptr;
}

bool IniFile::SectionExists(const std::string& section) const { return Find(section) != nullptr; }

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (auto& s : m_sections) out.push_back(s.name);
  return out;
}

std::vector<std::string> IniFile::SectionKeys(const std::string& section) const {
  std::vector<std::string> out;
  if (auto* s = Find(section))
    for (auto& kv : s->values) out.push_back(kv.first);
  return out;
}

std::vector<std::pair<std::string, std::string>> IniFile::SectionValues(const std::string& section) const {
  if (auto* s = Find(section)) return s->values;
  return {};
}

bool IniFile::ValueExists(const std::string& section, const std::string& key) const {
  if (auto* s = Find(section))
    for (auto& kv : s->values)
      if (EqualsNoCase(kv.first, key)) return true;
  return false;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  if (auto* s = Find(section))
    for (auto& kv : s->values)
      if (EqualsNoCase(kv.first, key)) return kv.second;
  return def;
}

int IniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
  int value = 0;
  // A missing key reads as empty text, which fails to parse, so def is returned.
  return ParseIniInteger(ReadString(section, key, ""), value) ? value : def;
}

bool ParseIniInteger(const std::string& text, int& out) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  bool negative = false;
  size_t pos = 0;
  if (t[0] == '-' || t[0] == '+') {
    negative = t[0] == '-';
    pos = 1;
  }
  int base = 10;
  // After an optional sign, a "0x", "0X" or "$" prefix selects base 16.
  if (t.compare(pos, 2, "0x") == 0 || t.compare(pos, 2, "0X") == 0) {
    base = 16;
    pos += 2;
  } else if (pos < t.size() && t[pos] == '$') {
    base = 16;
    pos += 1;
  }
  if (pos >= t.size()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str() + pos, &end, base);
  // The whole remaining text must be used, and an overflow in strtoll sets errno, so both fail.
  if (errno != 0 || end == t.c_str() + pos || *end != '\0') return false;
  if (negative) v = -v;
  // Hex values from INT_MAX+1 up to UINT_MAX wrap to negative ints: "0xFFFFFFFF" gives -1. The
  // sign is applied first, so "-0xFFFFFFFF" falls below INT_MIN and fails.
  if (base == 16 && v > INT_MAX && v <= static_cast<long long>(UINT_MAX)) v = static_cast<int>(static_cast<unsigned>(v));
  if (v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace platform
