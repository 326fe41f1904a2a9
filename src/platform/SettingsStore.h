#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A registry-like store of keys and values kept in one text file (the
// settings store in the home folder). Keys are full paths with their root,
// e.g. "HKEY_LOCAL_MACHINE\SOFTWARE\VANDREL\CorvelOPC\System"; key paths and
// value names compare without regard to case, like the registry. The empty
// value name is the key's default value. A value is a string or a 32-bit
// integer.
//
// Every call reads the file afresh under a file lock, so several threads and
// processes (the server and its service host) share one store. Every change
// writes a complete new file beside the old one and renames it over it, so a
// crash never leaves a half-written store.
class SettingsStore {
 public:
  struct Value {
    enum class Kind { String, DWord };
    Kind kind = Kind::String;
    std::string text;
    uint32_t dword = 0;
  };

  explicit SettingsStore(std::string path);

  // The store of this process: "Registry.ini" in the home folder.
  static SettingsStore Default();
  static std::string DefaultPath();

  const std::string& Path() const { return m_path; }

  // True when the key or any key below it exists.
  bool KeyExists(const std::string& key) const;
  std::optional<Value> Read(const std::string& key, const std::string& name) const;

  // Writing creates the key. False when the file cannot be written.
  bool CreateKey(const std::string& key);
  bool WriteString(const std::string& key, const std::string& name, const std::string& value);
  bool WriteDWord(const std::string& key, const std::string& name, uint32_t value);
  // Removes the key with all keys below it; true when nothing is left.
  bool DeleteKey(const std::string& key);
  bool DeleteValue(const std::string& key, const std::string& name);

  struct Entry {
    std::string name;
    Value value;
  };
  struct Key {
    std::string path;
    std::vector<Entry> values;
  };
  // The values of one key as the file holds them, in its order (none when
  // the key is missing).
  std::vector<Entry> Values(const std::string& key) const;

 private:
  template <typename Edit>
  bool Modify(Edit edit);
  std::vector<Key> LoadLocked() const;

  std::string m_path;
};

// Text form of the store, exposed for tests.
std::vector<SettingsStore::Key> ParseSettingsText(const std::string& text);
std::string FormatSettingsText(const std::vector<SettingsStore::Key>& keys);

}  // namespace platform
