#include "app/identity.h"

#include <gtest/gtest.h>

#include <regex>

namespace app {
namespace {

TEST(BuildTime, CalendarEdges) {
  const std::vector<std::pair<uint64_t, const char*>> cases = {
      {0, "1970-01-01 00:00 UTC"},
      {59, "1970-01-01 00:00 UTC"},  // seconds are dropped, never rounded
      {86'399, "1970-01-01 23:59 UTC"},
      {86'400, "1970-01-02 00:00 UTC"},
      {68'169'600, "1972-02-29 00:00 UTC"},   // first leap day after 1970
      {951'782'400, "2000-02-29 00:00 UTC"},  // divisible by 400: a leap year
      {946'684'799, "1999-12-31 23:59 UTC"},
      {4'102'444'800, "2100-01-01 00:00 UTC"},
      {4'107'456'000, "2100-02-28 00:00 UTC"},
      {4'107'542'400, "2100-03-01 00:00 UTC"},  // 2100 has no 29 February
      {1'709'629'620, "2024-03-05 09:07 UTC"},
      {253'402'300'799, "9999-12-31 23:59 UTC"},
      {253'402'300'800, "10000-01-01 00:00 UTC"},  // never cut to four digits
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(format_build_time(secs), want) << secs;
}

TEST(BuildTime, ParsingTheCompiledText) {
  EXPECT_EQ(parse_build_time("1700000000"), 1'700'000'000u);
  EXPECT_EQ(parse_build_time("+42"), 42u);
  EXPECT_EQ(parse_build_time("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "0x10", "18446744073709551616", "++1", "1e9"})
    EXPECT_EQ(parse_build_time(bad), std::nullopt) << bad;
  // A text that does not parse gives the epoch and the record is still made.
  auto id = build_identity_with("soon", "https://brighttarn.app");
  EXPECT_EQ(id.built_unix, 0u);
  EXPECT_EQ(id.built, "1970-01-01 00:00 UTC");
}

TEST(Identity, RecordOfThisBuild) {
  auto id = build_identity("https://example.test:8443/");
  auto j = identity_json(id);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "commit", "builtUnix", "built", "autotuneBehaviourHash",
                                            "mediaCoreHash", "desktopShellHash", "arch", "os", "osVersion", "debug",
                                            "origin"}));
  EXPECT_EQ(j["app"], "BrightTarn Desktop");
  EXPECT_EQ(j["version"], "0.1.3");
  EXPECT_EQ(j["os"], "linux");
  EXPECT_TRUE(j["osVersion"].is_null());
  EXPECT_EQ(j["origin"], "https://example.test:8443/");  // unchanged, trailing "/" kept
  EXPECT_TRUE(j["builtUnix"].is_number_unsigned());
  EXPECT_GT(id.built_unix, 1'600'000'000u);
  EXPECT_EQ(id.built, format_build_time(id.built_unix));
  EXPECT_TRUE(std::regex_match(id.commit, std::regex("[0-9a-f]{10,}(\\+dirty)?"))) << id.commit;
  for (const auto& h : {id.autotune_behaviour_hash, id.media_core_hash, id.desktop_shell_hash})
    EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]{16}"))) << h;
#if defined(__x86_64__)
  EXPECT_EQ(id.arch, "x86_64");
#endif
#ifdef NDEBUG
  EXPECT_FALSE(id.debug);
#endif
}

}  // namespace
}  // namespace app
