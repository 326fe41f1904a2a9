#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "DbTestUtil.h"
#include "TempHome.h"
#include "platform/HomeFolder.h"

extern char** environ;

using namespace config_test;

namespace {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child StartSaver(const std::string& path, int devices, int pauseAfter) {
  int fds[2];
  Child child;
  if (::pipe(fds) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string n = std::to_string(devices), p = std::to_string(pauseAfter);
  char* argv[] = {const_cast<char*>(CONFIG_SAVE_CHILD), const_cast<char*>(path.c_str()), n.data(), p.data(), nullptr};
  if (posix_spawn(&child.pid, CONFIG_SAVE_CHILD, &actions, nullptr, argv, environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.out = ::fdopen(fds[0], "r");
  return child;
}

std::string ReadLine(FILE* in) {
  char line[64] = {};
  if (in == nullptr || std::fgets(line, sizeof line, in) == nullptr) return {};
  std::string s(line);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

int Wait(Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (child.out) std::fclose(child.out);
  return status;
}

}  // namespace

TEST(SaveCrashTest, KilledSaveLeavesThePreviousFileWholeAndAFinishedOneReplacesIt) {
  corvel_test::TempHome home;
  const std::string mdb = home.File("OPC.mdb");
  FakeTree old;
  old.SetConfigLoaded(true);
  old.devices = MakeTree(2);
  ASSERT_TRUE(SaveTree(old, mdb, CDBCONTROL::MODE_CREATE));
  const std::string before = home.Read("OPC.mdb");

  // Killed while rows are being written.
  Child saver = StartSaver(mdb, 40, 20);
  ASSERT_GT(saver.pid, 0);
  ASSERT_EQ(ReadLine(saver.out), "SAVING");
  ::kill(saver.pid, SIGKILL);
  int status = Wait(saver);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(platform::FileExists(mdb + ".saving"));  // it was killed while writing
  EXPECT_EQ(home.Read("OPC.mdb"), before);
  EXPECT_EQ(QueryRows(mdb, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  FakeTree loaded;
  ASSERT_TRUE(LoadTree(loaded, mdb));
  EXPECT_EQ(CompareTrees(old.devices, loaded.built), "");

  // The next save clears what the killed one left and replaces the file.
  Child finisher = StartSaver(mdb, 40, -1);
  ASSERT_GT(finisher.pid, 0);
  EXPECT_EQ(ReadLine(finisher.out), "SAVED");
  status = Wait(finisher);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(platform::FileExists(mdb + ".saving"));
  FakeTree reloaded;
  ASSERT_TRUE(LoadTree(reloaded, mdb));
  EXPECT_EQ(CompareTrees(MakeTree(40), reloaded.built), "");
}
