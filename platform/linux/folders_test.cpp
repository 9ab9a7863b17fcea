/*
 * Exercises the Linux folder rules on real directories and checks that the process figures for the
 * running test are plausible. Tests that change environment variables hold an EnvGuard for each,
 * which puts the old value back at scope end, even when a failed ASSERT returns early.
 * system_folders gives the same object each time, yet a changed variable takes effect on the next
 * known_folder call, so a test can alter one and ask again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/folders.h"
#include "platform/process.h"
#include "testsupport/support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Keeps the name as a bare pointer, so it must outlive the guard; string literals do.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied, because a later setenv may invalidate the pointer from getenv. An empty
    // old_ means the variable was unset, and the destructor then removes it instead of leaving it
    // blank.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LinuxFolders, RoamingFollowsXdgConfigHomeThenHome) {
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  xdg.set("/somewhere/config");
  auto f = system_folders()->known_folder(KnownFolder::roaming_app_data);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value.path, fs::path("/somewhere/config"));
  // A relative value is skipped as if unset, so the answer now comes from HOME with .config added.
  xdg.set("relative/not/allowed");
  home.set("/home/someone");
  f = system_folders()->known_folder(KnownFolder::roaming_app_data);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value.path, fs::path("/home/someone/.config"));
}

TEST(LinuxFolders, TemporaryPrefersASoundRuntimeFolder) {
  EnvGuard run("XDG_RUNTIME_DIR"), tmp("TMPDIR");
  testsupport::TempDir dir;
  fs::path rt = dir / "run";
  fs::create_directory(rt);
  ::chmod(rt.c_str(), 0700);
  run.set(rt.string());
  // This folder is never created: known_folder returns TMPDIR without looking at the disk.
  tmp.set((dir / "tmp").string());
  auto f = system_folders()->known_folder(KnownFolder::temporary);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value.path, rt);
  EXPECT_TRUE(f.value.per_user);

  ::chmod(rt.c_str(), 0777);  // open to everyone: not used
  f = system_folders()->known_folder(KnownFolder::temporary);
  EXPECT_EQ(f.value.path, dir / "tmp");
  EXPECT_FALSE(f.value.per_user);
}

TEST(LinuxFolders, PrivateFolderIsMade0700AndLinksAreRefused) {
  testsupport::TempDir dir;
  fs::path p = dir / "a" / "b" / "private";
  auto s = system_folders()->create_folder(p, true);
  ASSERT_TRUE(s.is_ok()) << s.text();
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::path target = dir / "elsewhere";
  fs::create_directory(target);
  fs::path link = dir / "planted";
  fs::create_directory_symlink(target, link);
  EXPECT_FALSE(system_folders()->create_folder(link, true).is_ok());
  EXPECT_FALSE(system_folders()->check_private_folder(link).is_ok());
  // A link is fine for the user's own configuration folder.
  EXPECT_TRUE(system_folders()->create_folder(link, false).is_ok());
  // mkdir reports EEXIST for a plain file too, so the refusal comes from the directory check after
  // it.
  testsupport::write_file(dir / "a-file", "x");
  EXPECT_FALSE(system_folders()->create_folder(dir / "a-file", false).is_ok());

  fs::path open = dir / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  EXPECT_FALSE(system_folders()->check_private_folder(open).is_ok());
  // Must run before the next call with false, which tightens the folder to 0700; after that the
  // private check would pass.
  EXPECT_FALSE(system_folders()->create_folder(open, true).is_ok());
  EXPECT_TRUE(system_folders()->create_folder(open, false).is_ok());
  // Whoever made the settings folder first, it ends up the user's alone.
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LinuxProcess, MeasuresThisProcess) {
  auto p = system_process();
  EXPECT_EQ(p->current_process_id(), static_cast<uint32_t>(::getpid()));
  auto m = p->memory_counters();
  ASSERT_TRUE(m.ok());
  EXPECT_GT(m.value.working_set, 0u);
  // The peak is the highest working set so far, so it cannot lie below the current one.
  EXPECT_GE(m.value.peak_working_set, m.value.working_set);
  EXPECT_GT(m.value.private_usage, 0u);
  auto h = p->handle_count();
  ASSERT_TRUE(h.ok());
  EXPECT_GE(h.value, 3u);  // stdin, stdout, stderr at least
  auto t = p->thread_snapshot();
  ASSERT_TRUE(t.ok());
  EXPECT_GE(t.value.size(), 1u);
  EXPECT_TRUE(p->process_times().ok());
}

}  // namespace
}  // namespace platform
