#include "app/entry.h"

#include <gtest/gtest.h>

#include "testsupport/support.h"
#include "updates/testing/minisign_keys.h"

namespace app {
namespace {

using updates::testing::Kind;
using updates::testing::TestKey;
namespace fs = std::filesystem;

const std::string kInstaller = "MZ" + std::string(3000, '\x7f') + "tail";

// Runs the signature mode in this process with a key of the test's own and
// checks that it prints nothing.
int run_mode(const std::vector<std::string>& args, const std::string& key) {
  std::vector<std::string> argv = {"brighttarn", "--verify-update-signature"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = verify_signature_mode(static_cast<int>(argv.size()), cargv.data(), key);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  return status;
}

class SignatureMode : public ::testing::Test {
 protected:
  void SetUp() override {
    installer_ = dir_ / "BrightTarn-setup.exe";
    testsupport::write_file(installer_, kInstaller);
  }
  fs::path signature(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    testsupport::write_file(p, text);
    return p;
  }
  testsupport::TempDir dir_;
  fs::path installer_;
  TestKey key_, other_;
};

TEST_F(SignatureMode, ExitStatusForEachSignatureFile) {
  const std::string key = key_.public_key_setting();
  auto parts = key_.sign_parts(kInstaller, Kind::prehashed, "timestamp:1");
  auto edited = parts;
  edited.trusted_comment = "timestamp:2";
  auto short_line = parts;
  short_line.sig_line_bytes.pop_back();
  std::string no_prefix = TestKey::text_of(parts);
  no_prefix.replace(no_prefix.find("trusted comment: "), 17, "comment: ");
  std::string crlf;
  for (char c : key_.sign(kInstaller, Kind::legacy)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  const std::vector<std::tuple<const char*, std::string, int>> cases = {
      {"prehashed", key_.sign(kInstaller, Kind::prehashed), 0},
      {"legacy", key_.sign(kInstaller, Kind::legacy), 0},
      {"base64 wrapped", updates::testing::b64(key_.sign(kInstaller)) + "\n", 0},
      {"white space and CR around lines", "\r\n\r\n   " + crlf + "\r\n \t \r\n", 0},
      {"edited trusted comment", TestKey::text_of(edited), 1},
      {"another key", other_.sign(kInstaller), 1},
      {"73-byte second line", TestKey::text_of(short_line), 1},
      {"missing trusted comment prefix", no_prefix, 1},
      {"not UTF-8", key_.sign(kInstaller) + "\xff", 1},
      {"empty", "", 1},
  };
  for (const auto& [name, text, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run_mode({installer_.string(), signature("sig", text).string()}, key), want);
  }
}

TEST_F(SignatureMode, TamperedOrMissingFiles) {
  const std::string key = key_.public_key_setting();
  auto sig = signature("good.minisig", key_.sign(kInstaller));
  EXPECT_EQ(run_mode({installer_.string(), sig.string()}, key), 0);
  testsupport::write_file(installer_, kInstaller + "x");
  EXPECT_EQ(run_mode({installer_.string(), sig.string()}, key), 1);
  // A missing installer is verified as no bytes: not valid, not "missing argument".
  EXPECT_EQ(run_mode({(dir_ / "absent.exe").string(), sig.string()}, key), 1);
  EXPECT_EQ(run_mode({installer_.string(), (dir_ / "absent.minisig").string()}, key), 1);
  EXPECT_EQ(run_mode({dir_.path().string(), sig.string()}, key), 1);
  // A signature of the empty file matches a missing installer.
  auto empty_sig = signature("empty.minisig", key_.sign(""));
  EXPECT_EQ(run_mode({(dir_ / "absent.exe").string(), empty_sig.string()}, key), 0);
}

TEST_F(SignatureMode, ArgumentsMissingOrExtra) {
  const std::string key = key_.public_key_setting();
  auto sig = signature("good.minisig", key_.sign(kInstaller));
  EXPECT_EQ(run_mode({}, key), 2);
  EXPECT_EQ(run_mode({installer_.string()}, key), 2);
  EXPECT_EQ(run_mode({installer_.string(), sig.string(), "--extra", "more"}, key), 0);
}

TEST_F(SignatureMode, MinisignToolSignatures) {
  if (!testsupport::have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
  auto pub = dir_ / "k.pub", sec = dir_ / "k.sec";
  ASSERT_EQ(testsupport::run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}).status, 0);
  const std::string key = updates::testing::b64(testsupport::read_file(pub));
  for (bool legacy : {false, true}) {
    auto sig = dir_ / "tool.minisig";
    std::vector<std::string> argv = {"minisign",          "-S", "-s",        sec.string(), "-m",
                                     installer_.string(), "-x", sig.string()};
    if (legacy) argv.push_back("-l");
    ASSERT_EQ(testsupport::run(argv).status, 0);
    EXPECT_EQ(run_mode({installer_.string(), sig.string()}, key), 0) << legacy;
    auto wrapped = signature("wrapped.minisig", updates::testing::b64(testsupport::read_file(sig)));
    EXPECT_EQ(run_mode({installer_.string(), wrapped.string()}, key), 0) << legacy;
  }
}

// The built program, as a child process, with its pinned key.
TEST_F(SignatureMode, BuiltProgramExitStatusAndSilence) {
  const fs::path program = testsupport::binary_dir() / "brighttarn";
  ASSERT_TRUE(fs::exists(program)) << program;
  auto sig = signature("test-key.minisig", key_.sign(kInstaller));
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--verify-update-signature"}, 2},
      {{"--verify-update-signature", installer_.string()}, 2},
      {{"--verify-update-signature", (dir_ / "absent.exe").string(), sig.string()}, 1},
      // Made with a key of this test, not the pinned one.
      {{"--verify-update-signature", installer_.string(), sig.string()}, 1},
      {{"--verify-update-signature", installer_.string(), sig.string(), "extra", "--verify-update-signature"}, 1},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::run(argv, std::chrono::seconds(20));
    EXPECT_EQ(r.status, want) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST(Executable, ExportsTheGraphicsDriverHints) {
  if (!testsupport::have_program("nm")) GTEST_SKIP() << "nm is not installed";
  auto r = testsupport::run({"nm", "-D", "--defined-only", (testsupport::binary_dir() / "brighttarn").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" D NvOptimusEnablement\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" D AmdPowerXpressRequestHighPerformance\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace app
