/*
 * Keeps keys and named values, registry-like, in one text file; ParseSettingsText and
 * FormatSettingsText convert between that text and a list of keys in file order. Each public
 * operation loads the whole file while holding an flock on a separate ".lock" file, shared for
 * reads and exclusive for changes. Modify lets an edit change the loaded list and, when the edit
 * reports a change, writes all the text to "<store>.tmp", syncs it and renames it over the store.
 * Key paths and value names compare without regard to case, and subkeys are keys whose path
 * continues after a backslash.
 */
#include "platform/SettingsStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/HomeFolder.h"
#include "platform/StringUtil.h"

namespace platform {

namespace {

// Holds an flock on "<store>.lock" for the lifetime of the object.
class FileLock {
 public:
  // The lock is taken on a separate file because Modify replaces the store by rename, and a lock
  // held on the old store file would not cover its replacement.
  FileLock(const std::string& path, bool exclusive) {
    m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd >= 0) {
      // Retried only when a signal interrupts the wait; if the lock file cannot be opened, the
      // object holds no lock.
      while (::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int m_fd = -1;
};

bool IsBelow(const std::string& path, const std::string& key) {
  // "A\B" is below "a", since "a" is followed by a backslash there, while "AB" and "A" itself are
  // not.
  return path.size() > key.size() && path[key.size()] == '\\' && EqualsNoCase(path.substr(0, key.size()), key);
}

// Escapes exactly what Unquote undoes (backslash, quote, newline, carriage return), so each value
// stays on one line and reads back unchanged.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing quote.
bool Unquote(const std::string& s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    if (c == '\\' && pos < s.size()) {
      char e = s[pos++];
      // Any other escaped character stands for itself, so "\\" gives a backslash and "\"" a quote;
      // a text with no closing quote fails.
      out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e);
    } else {
      out.push_back(c);
    }
  }
  return false;
}

SettingsStore::Key* FindKey(std::vector<SettingsStore::Key>& keys, const std::string& path) {
  for (auto& k : keys)
    if (EqualsNoCase(k.path, path)) return &k;
  return nullptr;
}

SettingsStore::Key& GetOrAddKey(std::vector<SettingsStore::Key>& keys, const std::string& path) {
  if (auto* k = FindKey(keys, path)) return *k;
  // A new key goes at the end, so file order is the order of creation.
  keys.push_back({path, {}});
  return keys.back();
}

void SetValue(SettingsStore::Key& key, const std::string& name, const SettingsStore::Value& value) {
  for (auto& e : key.values)
    if (EqualsNoCase(e.name, name)) {
      e.value = value;
      return;
    }
  key.values.push_back({name, value});
}

}  // namespace

std::vector<SettingsStore::Key> ParseSettingsText(const std::string& text) {
  std::vector<SettingsStore::Key> keys;
  SettingsStore::Key* current = nullptr;
  std::istringstream lines(text);
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    // A header selects or creates its key; a repeated header for the same path, in any case, adds
    // to the first one.
    if (line.front() == '[' && line.back() == ']') {
      current = &GetOrAddKey(keys, line.substr(1, line.size() - 2));
      continue;
    }
    if (current == nullptr) continue;
    std::string name;
    size_t pos = 0;
    // '@' stands for the value with an empty name, and it is written back as @.
    if (line[0] == '@') {
      pos = 1;
    } else if (!Unquote(line, pos, name)) {
      continue;  // not a value line
    }
    if (pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    SettingsStore::Value value;
    // "dword:1A" gives 26, while "dword:" alone or "dword:1G" skips the line.
    if (line.compare(pos, 6, "dword:") == 0) {
      char* end = nullptr;
      std::string digits = line.substr(pos + 6);
      unsigned long v = std::strtoul(digits.c_str(), &end, 16);
      if (digits.empty() || *end != '\0') continue;
      value.kind = SettingsStore::Value::Kind::DWord;
      value.dword = static_cast<uint32_t>(v);
    } else {
      if (!Unquote(line, pos, value.text)) continue;
      value.kind = SettingsStore::Value::Kind::String;
    }
    // A repeated name within a key replaces the earlier value, so the last line for a name wins.
    SetValue(*current, name, value);
  }
  return keys;
}

std::string FormatSettingsText(const std::vector<SettingsStore::Key>& keys) {
  std::string out = "; CORVELOPC settings store\n";
  for (auto& k : keys) {
    out += "\n[" + k.path + "]\n";
    for (auto& e : k.values) {
      out += e.name.empty() ? std::string("@") : "\"" + Escape(e.name) + "\"";
      if (e.value.kind == SettingsStore::Value::Kind::DWord)
        out += Format("=dword:%08x\n", e.value.dword);
      else
        out += "=\"" + Escape(e.value.text) + "\"\n";
    }
  }
  return out;
}

SettingsStore::SettingsStore(std::string path) : m_path(std::move(path)) {}

std::string SettingsStore::DefaultPath() { return HomeFolder() + "Registry.ini"; }

SettingsStore SettingsStore::Default() { return SettingsStore(DefaultPath()); }

std::vector<SettingsStore::Key> SettingsStore::LoadLocked() const {
  std::ifstream in(m_path, std::ios::binary);
  // A missing or unreadable store reads as no keys.
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  return ParseSettingsText(buffer.str());
}

template <typename Edit>
bool SettingsStore::Modify(Edit edit) {
  FileLock lock(m_path, true);
  auto keys = LoadLocked();
  // An edit returning false skips the write and still counts as success.
  if (!edit(keys)) return true;  // nothing changed
  std::string text = FormatSettingsText(keys);
  std::string tmp = m_path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced and the file closed before the rename, so only a fully written file can
  // take the store's place; on any failure the temporary file is removed.
  bool ok = ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), m_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool SettingsStore::KeyExists(const std::string& key) const {
  FileLock lock(m_path, false);
  for (auto& k : LoadLocked())
    if (EqualsNoCase(k.path, key) || IsBelow(k.path, key)) return true;
  return false;
}

std::optional<SettingsStore::Value> SettingsStore::Read(const std::string& key, const std::string& name) const {
  FileLock lock(m_path, false);
  auto keys = LoadLocked();
  if (auto* k = FindKey(keys, key))
    for (auto& e : k->values)
      if (EqualsNoCase(e.name, name)) return e.value;
  return std::nullopt;
}

std::vector<SettingsStore::Entry> SettingsStore::Values(const std::string& key) const {
  FileLock lock(m_path, false);
  auto keys = LoadLocked();
  if (auto* k = FindKey(keys, key)) return k->values;
  return {};
}

bool SettingsStore::CreateKey(const std::string& key) {
  return Modify([&](std::vector<Key>& keys) {
    // An existing key is left alone and reported as success, with no write.
    if (FindKey(keys, key)) return false;
    keys.push_back({key, {}});
    return true;
  });
}

bool SettingsStore::WriteString(const std::string& key, const std::string& name, const std::string& value) {
  return Modify([&](std::vector<Key>& keys) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = value;
    SetValue(GetOrAddKey(keys, key), name, v);
    return true;
  });
}

bool SettingsStore::WriteDWord(const std::string& key, const std::string& name, uint32_t value) {
  return Modify([&](std::vector<Key>& keys) {
    Value v;
    v.kind = Value::Kind::DWord;
    v.dword = value;
    SetValue(GetOrAddKey(keys, key), name, v);
    return true;
  });
}

bool SettingsStore::DeleteKey(const std::string& key) {
  return Modify([&](std::vector<Key>& keys) {
    size_t before = keys.size();
    // Removes the key and all its subkeys; when neither exists, the file is not rewritten.
    std::erase_if(keys, [&](const Key& k) { return EqualsNoCase(k.path, key) || IsBelow(k.path, key); });
    return keys.size() != before;
  });
}

bool SettingsStore::DeleteValue(const std::string& key, const std::string& name) {
  return Modify([&](std::vector<Key>& keys) {
    auto* k = FindKey(keys, key);
    if (!k) return false;
    size_t before = k->values.size();
    std::erase_if(k->values, [&](const Entry& e) { return EqualsNoCase(e.name, name); });
    return k->values.size() != before;
  });
}

}  // namespace platform
