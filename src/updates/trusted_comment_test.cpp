/*
 * Checks how a signed minisign trusted comment is matched against the file and version an update
 * list offers, and how a version is read from an installer's file name. Both tests walk tables, so
 * a new rule needs a new row. The first compares exact problem texts, the second the extracted
 * text.
 */
#include "updates/trusted_comment.h"

#include <gtest/gtest.h>

#include <optional>

namespace updates {
namespace {

TEST(TrustedComment, NamesTheListedFileOfTheListedVersion) {
  struct Case {
    const char* name;
    std::string comment;
    std::string listed_file;
    std::string listed_version;
    std::optional<std::string_view> problem;  // nothing: accepted
  };
  const std::string ok_file = "BrightTarn-1.2.3-setup.run";
  const std::vector<Case> cases = {
      {"minisign's own comment", "timestamp:1700000000\tfile:" + ok_file, ok_file, "1.2.3", std::nullopt},
      {"with the hashed mark", "timestamp:1700000000\tfile:" + ok_file + "\thashed", ok_file, "1.2.3", std::nullopt},
      {"the file field alone", "file:" + ok_file, ok_file, "1.2.3", std::nullopt},
      {"a pre-release of the version", "file:" + ok_file, ok_file, "1.2.3-beta", std::nullopt},
      {"underscore before the version", "file:BrightTarn_1.2.3.run", "BrightTarn_1.2.3.run", "1.2.3", std::nullopt},
      {"0.0.9 offered as 9.9.9", "timestamp:1600000000\tfile:BrightTarn-0.0.9-setup.exe", "BrightTarn-0.0.9-setup.exe",
       "9.9.9", kCommentOtherVersion},
      {"0.0.9 renamed as 9.9.9", "timestamp:1600000000\tfile:BrightTarn-0.0.9-setup.run", "BrightTarn-9.9.9-setup.run",
       "9.9.9", kCommentOtherFile},
      {"no file name", "timestamp:1700000000", ok_file, "1.2.3", kCommentNamesNoFile},
      {"a comment of one's own", "BrightTarn 1.2.3", ok_file, "1.2.3", kCommentNamesNoFile},
      {"an empty file field", "timestamp:1\tfile:", ok_file, "1.2.3", kCommentNamesNoFile},
      {"empty", "", ok_file, "1.2.3", kCommentNamesNoFile},
      {"file: not at a field's start", "timestamp:1 file:" + ok_file, ok_file, "1.2.3", kCommentNamesNoFile},
      {"another letter case", "file:brighttarn-1.2.3-setup.run", ok_file, "1.2.3", kCommentOtherFile},
      {"a name with no version", "file:BrightTarn-setup.run", "BrightTarn-setup.run", "1.2.3", kCommentOtherVersion},
      {"a longer version", "file:BrightTarn-1.2.3.1-setup.run", "BrightTarn-1.2.3.1-setup.run", "1.2.3",
       kCommentOtherVersion},
      {"a listed version that is none", "file:" + ok_file, ok_file, "", kCommentOtherVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_trusted_comment(c.comment, c.listed_file, c.listed_version);
    if (!c.problem) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      // ASSERT stops here because error() has no meaning on an accepted comment.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, *c.problem);
    }
  }
}

TEST(TrustedComment, VersionInAFileName) {
  // Digits count as a version after "-" or "_": "1.2.3.run" gives nothing, and "a-x1.2-3.4.run"
  // skips "x1.2" and gives 3.4.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BrightTarn-1.2.3-setup.run", "1.2.3"},
      {"BrightTarn_10.0.run", "10.0"},
      {"BrightTarn-1.run", "1"},
      {"BrightTarn-setup.run", ""},
      {"1.2.3.run", ""},
      {"a-x1.2-3.4.run", "3.4"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(file_name_version(name), want) << name;
}

}  // namespace
}  // namespace updates
