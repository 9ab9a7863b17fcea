#include "updates/update_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/support.h"

namespace updates {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(LogValue, OutsideTextStaysOneWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.1.4", "0.1.4"},
      {"1.0\n1700000000 installer started", "1.0\\x0a1700000000\\x20installer\\x20started"},
      {"a\rb", "a\\x0db"},
      {"tab\there", "tab\\x09here"},
      {"back\\slash", "back\\x5cslash"},
      {"del\x7f", "del\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays as it is
      {"bad\xc3", "bad\\xc3"},         // a cut sequence does not
      {"\xff\xfe", "\\xff\\xfe"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(log_value(in), want) << in;
}

TEST(UpdateLog, LinesAndFailures) {
  testsupport::TempDir dir;
  base::ManualClock clock(1'700'000'123'999);
  auto folder = dir / "nested" / "settings";
  append_update_log(folder, "no update list", clock);
  append_update_log(folder, "installer started", clock);
  // A line break that reached a message does not start a line of its own.
  append_update_log(folder, "latest=1.0\n1700000000 installer started", clock);
  EXPECT_EQ(testsupport::read_file(folder / "update.log"),
            "1700000123 no update list\n1700000123 installer started\n"
            "1700000123 latest=1.0\\x0a1700000000 installer started\n");
  // Before 1970 nothing is written.
  base::ManualClock early(-5000);
  append_update_log(dir / "early", "x", early);
  EXPECT_FALSE(fs::exists(dir / "early" / "update.log"));
  // A folder that cannot be made is ignored.
  testsupport::write_file(dir / "file", "");
  append_update_log(dir / "file" / "sub", "x", clock);
}

TEST(UpdateLog, PrivateAndNeverThroughALink) {
  testsupport::TempDir dir;
  base::ManualClock clock(1'700'000'000'000);
  // Made by someone else first, open to all: narrowed before the log is written.
  auto folder = dir / "settings";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  testsupport::write_file(folder / "update.log", "");
  ::chmod((folder / "update.log").c_str(), 0644);
  append_update_log(folder, "a", clock);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "update.log"), 0600u);
  auto fresh = dir / "fresh";
  append_update_log(fresh, "a", clock);
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "update.log"), 0600u);

  // A link planted in the log's place is not followed.
  auto victim = dir / "victim";
  testsupport::write_file(victim, "keep");
  fs::remove(fresh / "update.log");
  fs::create_symlink(victim, fresh / "update.log");
  append_update_log(fresh, "forged", clock);
  EXPECT_EQ(testsupport::read_file(victim), "keep");
}

TEST(SaveInstaller, NewPrivateFolderOfItsOwnEachTime) {
  testsupport::TempDir dir;
  auto first = save_installer(dir.path(),
                              "\x7f"
                              "ELF first");
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = save_installer(dir.path(),
                               "\x7f"
                               "ELF second");
  ASSERT_TRUE(second.ok()) << second.error().message;
  for (const auto* s : {&*first, &*second}) {
    EXPECT_EQ(s->folder().parent_path(), dir.path());
    EXPECT_EQ(s->folder().filename().string().rfind("brighttarn-update-", 0), 0u) << s->folder();
    EXPECT_EQ(s->path().filename(), "BrightTarn-update.run");
    EXPECT_EQ(mode_of(s->folder()), 0700u);
    EXPECT_EQ(mode_of(s->path()), 0700u);
    EXPECT_GE(s->folder_fd(), 0);
  }
  EXPECT_NE(first->folder(), second->folder());  // a name nobody can take first
  EXPECT_EQ(testsupport::read_file(first->path()),
            "\x7f"
            "ELF first");
  EXPECT_EQ(testsupport::read_file(second->path()),
            "\x7f"
            "ELF second");
  // Nowhere to make the folder: refused.
  EXPECT_FALSE(save_installer(dir / "missing", "x").ok());
}

}  // namespace
}  // namespace updates
