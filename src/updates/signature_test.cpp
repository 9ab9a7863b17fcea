/*
 * Exercises signature checking from the text readers up to the whole verification. Most signatures
 * are made during the run with fresh random keys, then damaged one part at a time, so that each
 * refusal can be traced to one check and its error text. One test runs the minisign program
 * itself, to show that the checks agree with real signatures and not just with the helper's. The
 * last two tests cover decoding and trimming on their own.
 */
#include "updates/signature.h"

#include <gtest/gtest.h>

#include "testsupport/support.h"
#include "updates/testing/minisign_keys.h"

namespace updates {
namespace {

using testing::Kind;
using testing::TestKey;

// The explicit length 4 keeps the NUL byte, which a plain C string would end at. The whole is 4 +
// 5000 + 3 = 5007 bytes.
const std::string kInstaller = std::string("MZ\x90\x00", 4) + std::string(5000, 'x') + "end";

// Lines count from 0, so 1 is the signature line and 2 the trusted comment. An index past the end
// throws from at(), and each line is written back with a line feed.
std::string replace_line(const std::string& text, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p; (p = text.find('\n', start)) != std::string::npos; start = p + 1)
    lines.push_back(text.substr(start, p - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

constexpr std::optional<std::string_view> kValid = std::nullopt;

// The signature is a function, not a string, because the keys exist only once the test runs. It
// gets both keys so that a case can sign with the wrong one or mix the two.
struct Case {
  const char* name;
  std::function<std::string(const TestKey& key, const TestKey& other)> signature;
  std::string installer = kInstaller;
  std::optional<std::string_view> error;  // nothing: valid
};

TEST(VerifyUpdateSignature, OutcomesOnSignaturesMadeNow) {
  const TestKey key, other;
  const std::vector<Case> cases = {
      {"prehashed", [](auto& k, auto&) { return k.sign(kInstaller, Kind::prehashed); }, kInstaller, kValid},
      {"legacy", [](auto& k, auto&) { return k.sign(kInstaller, Kind::legacy); }, kInstaller, kValid},
      {"base64 of the whole text", [](auto& k, auto&) { return testing::b64(k.sign(kInstaller)); }, kInstaller, kValid},
      {"base64 wrapped in white space",
       [](auto& k, auto&) { return "\n  " + testing::b64(k.sign(kInstaller, Kind::legacy)) + " \r\n\n"; }, kInstaller,
       kValid},
      {"white space, blank lines and CR around lines",
       [](auto& k, auto&) { return "\r\n \t\n" + crlf(k.sign(kInstaller)) + "\r\n\r\n  "; }, kInstaller, kValid},
      {"Unicode white space around",
       [](auto& k, auto&) { return "\u00a0\u3000" + k.sign(kInstaller) + "\u2029\u00a0"; }, kInstaller, kValid},
      {"empty trusted comment", [](auto& k, auto&) { return k.sign(kInstaller, Kind::prehashed, ""); }, kInstaller,
       kValid},
      {"empty installer", [](auto& k, auto&) { return k.sign(""); }, "", kValid},
      {"edited trusted comment",
       [](auto& k, auto&) {
         // The first signature still holds for the installer, so only the check of the global
         // signature can catch the changed digit.
         auto p = k.sign_parts(kInstaller, Kind::prehashed, "timestamp:1700000000");
         p.trusted_comment = "timestamp:1700000001";
         return TestKey::text_of(p);
       },
       kInstaller, kSignatureMismatch},
      {"another key", [](auto&, auto& o) { return o.sign(kInstaller); }, kInstaller, kSignatureMismatch},
      {"another key with the same key id",
       [](auto& k, auto& o) {
         // Bytes 2 to 9 of the signature line are the key id. Copying them gets past the id
         // comparison and leaves the refusal to the signature check itself.
         auto mine = k.sign_parts(kInstaller, Kind::prehashed, "c");
         auto theirs = o.sign_parts(kInstaller, Kind::prehashed, "c");
         // Their signature under my key id: the id matches, the signature must not.
         theirs.sig_line_bytes.replace(2, 8, mine.sig_line_bytes.substr(2, 8));
         return TestKey::text_of(theirs);
       },
       kInstaller, kSignatureMismatch},
      {"tampered installer", [](auto& k, auto&) { return k.sign(kInstaller); }, kInstaller + "!", kSignatureMismatch},
      {"tampered installer, legacy", [](auto& k, auto&) { return k.sign(kInstaller, Kind::legacy); },
       "NZ" + kInstaller.substr(2), kSignatureMismatch},
      {"prehashed signature relabelled legacy",
       [](auto& k, auto&) {
         // The label 'd' makes the verifier check the raw installer, while the signature was made
         // over its hash, so it cannot match.
         auto p = k.sign_parts(kInstaller, Kind::prehashed, "c");
         p.sig_line_bytes[1] = 'd';
         return TestKey::text_of(p);
       },
       kInstaller, kSignatureMismatch},
      {"global signature of another comment",
       [](auto& k, auto&) {
         // Ed25519 as libsodium does it by default is deterministic, so both calls give the same
         // first signature. The two global signatures then differ only through the comments "a"
         // and "b".
         auto p = k.sign_parts(kInstaller, Kind::prehashed, "a");
         p.global = k.sign_parts(kInstaller, Kind::prehashed, "b").global;
         return TestKey::text_of(p);
       },
       kInstaller, kSignatureMismatch},
      {"73-byte second line",
       [](auto& k, auto&) {
         // The 73 bytes are encoded again by text_of, so the base64 itself is valid and the size
         // check has to refuse it.
         auto p = k.sign_parts(kInstaller, Kind::prehashed, "c");
         p.sig_line_bytes.pop_back();
         return TestKey::text_of(p);
       },
       kInstaller, kSignatureUnreadable},
      {"75-byte second line",
       [](auto& k, auto&) {
         auto p = k.sign_parts(kInstaller, Kind::prehashed, "c");
         p.sig_line_bytes.push_back('x');
         return TestKey::text_of(p);
       },
       kInstaller, kSignatureUnreadable},
      {"63-byte global signature",
       [](auto& k, auto&) {
         auto p = k.sign_parts(kInstaller, Kind::prehashed, "c");
         p.global.pop_back();
         return TestKey::text_of(p);
       },
       kInstaller, kSignatureUnreadable},
      {"unknown algorithm",
       [](auto& k, auto&) {
         // The length stays 74, so this gets past the size check and reaches the test of the
         // algorithm letters.
         auto p = k.sign_parts(kInstaller, Kind::prehashed, "c");
         p.sig_line_bytes[1] = 'X';
         return TestKey::text_of(p);
       },
       kInstaller, kSignatureUnreadable},
      {"third line without the trusted comment prefix",
       [](auto& k, auto&) { return replace_line(k.sign(kInstaller, Kind::prehashed, "c"), 2, "trusted comment:c"); },
       kInstaller, kSignatureUnreadable},
      {"second line not base64", [](auto& k, auto&) { return replace_line(k.sign(kInstaller), 1, "not*base64"); },
       kInstaller, kSignatureUnreadable},
      {"three lines",
       [](auto& k, auto&) {
         // The search starts before the final line feed and so finds the one that ends the trusted
         // comment. Cutting there removes the global signature and leaves three lines.
         std::string s = k.sign(kInstaller);
         return s.substr(0, s.rfind('\n', s.size() - 2));
       },
       kInstaller, kSignatureUnreadable},
      {"empty text", [](auto&, auto&) { return std::string(); }, kInstaller, kSignatureUnreadable},
      {"base64 of bytes that are not UTF-8", [](auto&, auto&) { return testing::b64("\xff\xfe\xfd"); }, kInstaller,
       kSignatureUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_update_signature_with_key(key.public_key_setting(), c.installer, c.signature(key, other));
    if (!c.error) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      // ASSERT leaves the test here, so error() is not read from a result that holds success.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, *c.error);
    }
  }
}

TEST(VerifyUpdateSignature, KeyThatCannotBeReadFailsEveryCheck) {
  const TestKey key;
  const std::string good = key.sign(kInstaller);
  std::string raw_key_line = key.public_key_file().substr(key.public_key_file().find('\n') + 1);
  raw_key_line.pop_back();
  // The keys fail at successive steps of the reader: too few lines, bad base64, a single line, 41
  // bytes instead of 42, and 2 + 40 = 42 bytes with the wrong first letter.
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"empty", ""},
      {"not base64", "@@@@"},
      {"one line", testing::b64("untrusted comment: x")},
      {"41-byte key", testing::b64("untrusted comment: k\n" + testing::b64(std::string(41, 'E')) + "\n")},
      {"wrong algorithm", testing::b64("untrusted comment: k\n" + testing::b64("Xd" + std::string(40, '\1')) + "\n")},
  };
  for (const auto& [name, text] : keys) {
    SCOPED_TRACE(name);
    auto r = verify_update_signature_with_key(text, kInstaller, good);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kKeyUnreadable);
  }
  // The key file's text itself (not base64 of it) is read as well.
  EXPECT_TRUE(verify_update_signature_with_key(key.public_key_file(), kInstaller, good).ok());
}

// A mismatch, rather than the unreadable-key error, shows that the key in the build settings
// decodes and has the right form. The random test key stands for a signer it does not know.
TEST(VerifyUpdateSignature, PinnedKeyReadsAndRejectsOtherKeys) {
  const TestKey key;
  auto r = verify_update_signature(kInstaller, key.sign(kInstaller));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kSignatureMismatch);
}

TEST(VerifyUpdateSignature, SignaturesOfTheMinisignTool) {
  if (!testsupport::have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
  testsupport::TempDir dir;
  auto pub = dir / "key.pub", sec = dir / "key.sec", file = dir / "installer.exe";
  testsupport::write_file(file, kInstaller);
  // -W makes a key without a password, so the program does not stop to ask for one.
  ASSERT_EQ(testsupport::run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}).status, 0);
  const std::string key_file = testsupport::read_file(pub);
  const std::string setting = testing::b64(key_file);
  // The file has 56 bytes of comment line and 57 of key line, 113 in all. Base64 turns each
  // started group of three into four characters: 38 * 4 = 152.
  ASSERT_EQ(setting.size(), 152u);

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto sig = dir / (legacy ? "legacy.minisig" : "prehashed.minisig");
    std::vector<std::string> argv = {"minisign",    "-S", "-s",         sec.string(), "-m",
                                     file.string(), "-x", sig.string(), "-t",         "release 0.1.4"};
    // Index 2 puts -l right after -S, before the option pairs, so no option is split from its
    // value.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    ASSERT_EQ(testsupport::run(argv).status, 0);
    const std::string text = testsupport::read_file(sig);
    // The first two base64 characters depend only on the first 12 bits: "Ed" gives "RW" and "ED"
    // gives "RU". The leading line feed ties the match to the start of a line.
    EXPECT_NE(text.find(legacy ? "\nRW" : "\nRU"), std::string::npos) << text;  // "Ed" / "ED"
    EXPECT_TRUE(verify_update_signature_with_key(setting, kInstaller, text).ok());
    EXPECT_TRUE(verify_update_signature_with_key(setting, kInstaller, testing::b64(text)).ok());
    auto tampered = verify_update_signature_with_key(setting, kInstaller + "x", text);
    ASSERT_FALSE(tampered.ok());
    EXPECT_EQ(tampered.error().message, kSignatureMismatch);
  }
}

TEST(ReadMinisignText, TrimsDecodesOrRefuses) {
  EXPECT_EQ(read_minisign_text("  untrusted comment: a\nb \n\n"), "untrusted comment: a\nb");
  EXPECT_EQ(read_minisign_text(testing::b64("untrusted comment: a\nb")), "untrusted comment: a\nb");
  // Base64 without padding, or with other characters, is not standard base64.
  EXPECT_EQ(read_minisign_text("YWJj"), "abc");
  // "ab" is "YWI=" in full; the missing "=" alone makes it refused.
  EXPECT_EQ(read_minisign_text("YWI"), std::nullopt);
  EXPECT_EQ(read_minisign_text("YW Jj"), std::nullopt);
  EXPECT_EQ(read_minisign_text("YWJ-"), std::nullopt);
  // C3 opens a two-byte sequence, but 28 is not a continuation byte, so the decoded bytes are not
  // UTF-8.
  EXPECT_EQ(read_minisign_text(testing::b64("\xc3\x28")), std::nullopt);
  // Empty text passes here as empty; the key and signature readers refuse it for having too few
  // lines.
  EXPECT_EQ(read_minisign_text(""), "");
}

TEST(TrimUnicodeSpace, RemovesEveryKindOfSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n\v\f x y \n"), "x y");
  EXPECT_EQ(trim_unicode_space("\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000"), "x");
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");  // zero width space is not white space
  // FF cannot start a sequence, so trimming stops there from both sides and keeps it, while the
  // space after it still goes.
  EXPECT_EQ(trim_unicode_space("\xff "), "\xff");
  EXPECT_EQ(trim_unicode_space("   "), "");
}

}  // namespace
}  // namespace updates
