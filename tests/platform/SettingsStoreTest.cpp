/*
 * Tests the file-backed store of registry-style keys and typed values under a temporary home
 * folder. Reads leave the file untouched, while writes create the key and all its parents. Key and
 * value names compare without case, and text values survive the file's own syntax. DeleteKey
 * removes a key's subtree but spares a sibling that shares its prefix. Writers in threads and in a
 * forked process lose no value, and the parser skips damaged lines instead of failing.
 */
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "TempHome.h"
#include "platform/HomeFolder.h"

using platform::SettingsStore;

namespace {

// A backslash-separated path; after the first write its parents are looked up in other case.
const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VANDREL\\CorvelOPC\\System";

}  // namespace

TEST(SettingsStore, ReadingNeverCreatesTheKeyWritingDoes) {
  corvel_test::TempHome home;
  SettingsStore store = SettingsStore::Default();
  EXPECT_FALSE(store.Read(kKey, "Active Tag Port").has_value());
  EXPECT_FALSE(store.KeyExists(kKey));
  EXPECT_FALSE(platform::FileExists(store.Path()));

  ASSERT_TRUE(store.WriteDWord(kKey, "Active Tag Port", 9901));
  EXPECT_TRUE(store.KeyExists(kKey));
  EXPECT_TRUE(store.KeyExists("hkey_local_machine\\software\\vandrel"));  // parents exist, any case
  auto v = store.Read(kKey, "active tag port");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->kind, SettingsStore::Value::Kind::DWord);
  EXPECT_EQ(v->dword, 9901u);
}

TEST(SettingsStore, TextsSurviveTheRoundTripWhatEverTheyHold) {
  corvel_test::TempHome home;
  SettingsStore store = SettingsStore::Default();
  // Holds a backslash, double quotes, a newline, '=' and square brackets, all characters that the
  // settings text uses for its own syntax.
  const std::string tricky = "C:\\path \"quoted\"\nsecond line = x [y]";
  ASSERT_TRUE(store.WriteString(kKey, "Tulmar&Vexo Port", tricky));
  // The empty value name is a value of its own and is stored beside the named ones.
  ASSERT_TRUE(store.WriteString(kKey, "", "default value"));
  EXPECT_EQ(store.Read(kKey, "Tulmar&Vexo Port")->text, tricky);
  EXPECT_EQ(store.Read(kKey, "")->text, "default value");
  // A second writer sees the values of the first in a fresh object.
  SettingsStore again(store.Path());
  EXPECT_EQ(again.Read(kKey, "Tulmar&Vexo Port")->text, tricky);
}

TEST(SettingsStore, DeleteKeyRemovesSubkeysOnly) {
  corvel_test::TempHome home;
  SettingsStore store = SettingsStore::Default();
  // '{X}' is a prefix of the sibling '{XY}', which must survive the delete.
  const std::string cls = "HKEY_CLASSES_ROOT\\CLSID\\{X}";
  ASSERT_TRUE(store.WriteString(cls + "\\LocalServer32", "", "/opt/corvel/CORVELOPC"));
  ASSERT_TRUE(store.WriteString("HKEY_CLASSES_ROOT\\CLSID\\{XY}", "", "other"));
  EXPECT_TRUE(store.KeyExists(cls));
  ASSERT_TRUE(store.DeleteKey(cls));
  EXPECT_FALSE(store.KeyExists(cls + "\\LocalServer32"));
  EXPECT_FALSE(store.KeyExists(cls));
  EXPECT_TRUE(store.KeyExists("HKEY_CLASSES_ROOT\\CLSID\\{XY}"));
}

TEST(SettingsStore, ConcurrentWritersFromThreadsAndProcessesLoseNothing) {
  corvel_test::TempHome home;
  SettingsStore store = SettingsStore::Default();
  // The child writes through its own object on the same path, then leaves with _exit so that no
  // exit-time handlers or destructors of the test process run in it.
  pid_t child = ::fork();
  if (child == 0) {
    SettingsStore s(store.Path());
    for (int i = 0; i < 50; ++i) s.WriteDWord(kKey, "child" + std::to_string(i), static_cast<uint32_t>(i));
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread opens its own store object, so the 150 writes in all (50 from the child, 4 ×
      // 25 from threads) meet only in the file.
      SettingsStore s(store.Path());
      for (int i = 0; i < 25; ++i) s.WriteDWord(kKey, "t" + std::to_string(t) + "_" + std::to_string(i), 1);
    });
  for (auto& th : threads) th.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(store.Read(kKey, "child" + std::to_string(i)).has_value()) << i;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 25; ++i)
      EXPECT_TRUE(store.Read(kKey, "t" + std::to_string(t) + "_" + std::to_string(i)).has_value());
  // No temporary file is left behind.
  EXPECT_FALSE(platform::FileExists(store.Path() + ".tmp"));
}

TEST(SettingsStore, DamagedLinesAreSkippedNotFatal) {
  // One key with five lines below it: the dword and the plain string parse, while the dword with
  // non-hex digits, the bare word and the name whose quote never closes are skipped.
  // 'dword:0000000a' reads as hex, giving 10.
  auto keys = platform::ParseSettingsText(
      "[HKEY_LOCAL_MACHINE\\A]\n\"ok\"=dword:0000000a\n\"bad\"=dword:zz\nnonsense\n\"open=\"x\n\"s\"=\"v\"\n");
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys[0].values.size(), 2u);
  EXPECT_EQ(keys[0].values[0].value.dword, 10u);
  EXPECT_EQ(keys[0].values[1].value.text, "v");
}
