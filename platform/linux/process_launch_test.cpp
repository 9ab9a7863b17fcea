/*
 * Runs the real launcher against small shell scripts and checks what the started programs write,
 * then checks the fake launcher's bookkeeping. A start returns once the exec has succeeded or
 * failed, not when the program has finished, so the tests poll for an output file. The scripts
 * write to a temporary name and rename it, which means a file that exists is also complete.
 * Failures are checked through the message and code that travel back from the child.
 */
#include "platform/process_launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/fake/process_launch.h"
#include "testsupport/support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessLauncher, StartsDetachedWithArguments) {
  testsupport::TempDir dir;
  auto out = dir / "out";
  // After -c and its script, the shell takes the next argument as $0 and the one after as $1, so
  // $0 is the output path and $1 is "/S". The script writes that argument, its session id and its
  // own pid.
  auto started = system_launcher().start_detached(
      "/bin/sh", {"-c", "echo \"$1 $(ps -o sid= -p $$ | tr -d ' ') $$\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                  out.string(), "/S"});
  ASSERT_TRUE(started.ok()) << started.status.text();
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(out); }, std::chrono::seconds(10)));
  std::istringstream line(testsupport::read_file(out));
  std::string arg;
  long sid = 0, pid = 0;
  line >> arg >> sid >> pid;
  EXPECT_EQ(arg, "/S");
  // The pid reported by the launcher must be that of the program itself, not of the process in
  // between that forked it.
  EXPECT_EQ(static_cast<uint32_t>(pid), started.value);
  EXPECT_NE(sid, static_cast<long>(getsid(0)));  // a session of its own
  // Not our child: nobody here waits for it.
  EXPECT_EQ(waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
}

TEST(ProcessLauncher, StartsTheProgramOfTheOpenFolderNotWhatItsPathNamesNow) {
  testsupport::TempDir dir;
  fs::create_directory(dir / "checked");
  const fs::path out = dir / "out";
  // The word tells the two programs apart; both write to the same output file.
  auto write_program = [&](const fs::path& p, const std::string& word) {
    testsupport::write_file(p, "#!/bin/sh\necho " + word + " \"$1\" > '" + out.string() + ".tmp' && mv '" +
                                   out.string() + ".tmp' '" + out.string() + "'\n");
    chmod(p.c_str(), 0700);
  };
  write_program(dir / "checked" / "run", "checked");
  // Opened before the rename, the descriptor stays with this folder whatever its path names later.
  // The launcher lifts the close-on-exec flag in the child, since the shell has to reach the
  // script through it.
  int folder = open((dir / "checked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The path is taken over after the check: another folder with another program in its place.
  fs::rename(dir / "checked", dir / "moved");
  fs::create_directory(dir / "checked");
  write_program(dir / "checked" / "run", "planted");

  auto started = system_launcher().start_detached_in(folder, "run", {"/S"});
  // The child got its own copy of the descriptor at the fork, so closing this one does not take
  // the script away from its interpreter.
  close(folder);
  ASSERT_TRUE(started.ok()) << started.status.text();
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(out); }, std::chrono::seconds(10)));
  EXPECT_EQ(testsupport::read_file(out), "checked /S\n");
  EXPECT_FALSE(system_launcher().start_detached_in(-1, "run", {}).ok());
  // Descriptor 0 passes the range check, so it is the slash in the name that gets this refused.
  EXPECT_FALSE(system_launcher().start_detached_in(0, "a/run", {}).ok());
}

TEST(ProcessLauncher, ReportsWhyAProgramDidNotStart) {
  testsupport::TempDir dir;
  auto windows_program = dir / "BrightTarn-update.exe";
  // The explicit length of 8 is needed because the literal contains zero bytes and would otherwise
  // end at the first one.
  testsupport::write_file(windows_program, std::string("MZ\x90\0\x03\0\0\0", 8) + std::string(100, '\0'));
  // With the execute bit set, the start fails on the file's format and not on its permissions.
  chmod(windows_program.c_str(), 0700);
  auto not_executable = dir / "plain";
  testsupport::write_file(not_executable, "#!/bin/sh\n");
  // No execute bit at all, which makes exec refuse the file even for root.
  chmod(not_executable.c_str(), 0600);

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {windows_program, "Exec format error (os error 8)"},
      {dir / "missing.exe", "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
  };
  for (const auto& [path, text] : cases) {
    auto r = system_launcher().start_detached(path.string(), {"/S"});
    EXPECT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.status.message, text);
    // The upper half marks a system error and the lower half is the errno: 13 gives 0x8007000D.
    EXPECT_EQ(static_cast<uint32_t>(r.status.code) & 0xFFFF0000u, 0x80070000u);
  }
}

TEST(FakeLauncher, RecordsAndFailsOnRequest) {
  fake::FakeLauncher launcher;
  EXPECT_TRUE(launcher.start_detached("/tmp/a.exe", {"/S"}).ok());
  launcher.fail_with(Hr(E_ACCESSDENIED, "Access is denied. (os error 5)"));
  auto r = launcher.start_detached("/tmp/b.exe", {});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status.message, "Access is denied. (os error 5)");
  // The failed start is recorded too, so there are two entries. The assertion stops the test
  // before the indexing below could go out of range.
  ASSERT_EQ(launcher.launches().size(), 2u);
  EXPECT_EQ(launcher.launches()[0].program, "/tmp/a.exe");
  EXPECT_EQ(launcher.launches()[0].args, std::vector<std::string>{"/S"});
}

}  // namespace
}  // namespace platform
