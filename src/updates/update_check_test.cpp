/*
 * Checks how an update list, already parsed as JSON, becomes a check result and, when it offers a
 * newer version with nothing wrong, a plan for the download. Most tests take one valid list,
 * change a field and compare the outcome, so a reported problem can be put down to that change.
 * Version parsing, version order and the address rule are also tested directly through their own
 * functions. Problem texts are compared word for word, so rewording one in the checker means
 * changing it here too.
 */
#include "updates/update_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/support.h"

namespace updates {
namespace {

using base::json::Json;
namespace fs = std::filesystem;

// The url in good_list() is on this same host; changing one without the other makes the address
// rule refuse the list.
constexpr const char* kSite = "https://brighttarn.app";
// Four lines, the fewest the multi-line form may have: SignatureShape below shows three being
// refused.
const std::string kSignatureText =
    "untrusted comment: signature\nRUQAAAAAAAAAAA==\ntrusted comment: t\nAAAA\n";
// Exactly 64 hex digits, the only length the hash check takes.
const std::string kSha = std::string(64, 'a');

// Builds a new list on each call, so a test can edit its own freely. The version is one step above
// the "0.1.3" that the tests pass as current, so the unedited list yields a plan.
Json good_list() {
  return Json{{"version", "v0.1.4"},
              {"notes", "Fixes."},
              {"url", "https://brighttarn.app/downloads/desktop/BrightTarn-0.1.4-setup.run"},
              {"signature", kSignatureText},
              {"sha256", kSha},
              {"size", 1024}};
}

TEST(ParseVersion, Table) {
  using V = std::vector<uint64_t>;
  // Text from the first "-" on is dropped before the parts are read, so "0.1.3-beta-2" gives 0, 1,
  // 3 while "-beta" leaves nothing and is refused. Each part must be ASCII digits that fit in 64
  // bits: the largest such number passes and the next one up is refused, not wrapped. A leading
  // "v" is refused here because evaluate_update_list takes it off beforehand.
  const std::vector<std::pair<std::string, std::optional<V>>> cases = {
      {"0.1.3", V{0, 1, 3}},
      {"0.1.3-beta", V{0, 1, 3}},
      {"0.1.3-beta-2", V{0, 1, 3}},
      {"0.1", V{0, 1}},
      {"10", V{10}},
      {"1.10.0", V{1, 10, 0}},
      {"007.1", V{7, 1}},
      {"18446744073709551615", V{UINT64_MAX}},
      {"18446744073709551616", std::nullopt},
      {"0.1.3 ", std::nullopt},
      {" 0.1.3", std::nullopt},
      {"", std::nullopt},
      {"-beta", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"+1.2", std::nullopt},
      {"v0.1.4", std::nullopt},
      {"1.2a", std::nullopt},
      {"\xd9\xa1.2", std::nullopt},  // Arabic-Indic digit one
  };
  // The quotes in the failure message make empty text and stray spaces visible.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << '"' << text << '"';
}

TEST(CompareVersions, MissingPartsCountAsZero) {
  EXPECT_EQ(compare_versions({1, 2}, {1, 2, 0}), 0);
  // Parts compare as numbers, so 10 beats 9, though as text "10" would sort first.
  EXPECT_GT(compare_versions({1, 10}, {1, 9}), 0);
  EXPECT_LT(compare_versions({0, 1}, {0, 1, 3}), 0);
  EXPECT_GT(compare_versions({0, 1, 3, 1}, {0, 1, 3}), 0);
}

TEST(EvaluateUpdateList, VersionsAgainstCurrent) {
  struct Case {
    Json version;
    std::optional<std::string> latest;
    bool newer;
    std::optional<std::string> problem;
  };
  // Leading "v"s are stripped from latest and the rest is kept as written, suffix and trailing
  // space included. An equal or older version is no problem, just not newer: "0.1" counts as
  // 0.1.0, below 0.1.3. Text that does not parse is still shown in latest but reported, while a
  // number or null counts as no version at all.
  const std::vector<Case> cases = {
      {"v0.1.4", "0.1.4", true, std::nullopt},
      {"vv0.2", "0.2", true, std::nullopt},
      {"0.1.3-beta", "0.1.3-beta", false, std::nullopt},
      {"0.1.3", "0.1.3", false, std::nullopt},
      {"0.1", "0.1", false, std::nullopt},
      {"0.1.3 ", "0.1.3 ", false, "the update list's version is not a version"},
      {"latest", "latest", false, "the update list's version is not a version"},
      {13, std::nullopt, false, std::nullopt},
      {nullptr, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump());
    Json list = good_list();
    list["version"] = c.version;
    auto ev = evaluate_update_list("0.1.3", list, kSite);
    EXPECT_EQ(ev.check.latest, c.latest);
    EXPECT_EQ(ev.check.newer, c.newer);
    EXPECT_EQ(ev.check.problem, c.problem);
    // The other fields stay valid here, so the version alone decides whether there is a plan.
    EXPECT_EQ(ev.plan.has_value(), c.newer);
  }
}

TEST(EvaluateUpdateList, ReadsValuesAndPrefersThePlatformEntry) {
  Json list = good_list();
  std::string notes;
  // Two-byte characters make a limit in characters differ from one in bytes: 2,100 of them are
  // 4,200 bytes, and the cut leaves 2,000 characters, or 4,000 bytes.
  for (int i = 0; i < 2100; ++i) notes += "\xc3\xa9";  // "é", two bytes each
  list["notes"] = notes;
  list["url"] = "https://brighttarn.app/downloads/desktop/top.run";
  // Both addresses would pass the address rule, so the result shows purely which one is preferred.
  list["platforms"] = {{"linux-x86_64", {{"url", "https://brighttarn.app/downloads/desktop/platform.run"}}}};
  auto ev = evaluate_update_list("0.1.3", list, kSite);
  ASSERT_TRUE(ev.plan.has_value());
  EXPECT_EQ(ev.check.url, "https://brighttarn.app/downloads/desktop/platform.run");
  EXPECT_EQ(ev.plan->url, *ev.check.url);
  EXPECT_EQ(ev.check.notes->size(), 4000u);  // 2,000 characters, not bytes
  EXPECT_EQ(ev.plan->size, 1024u);

  // An entry without url falls back to the top level.
  list["platforms"] = {{"linux-x86_64", {{"signature", kSignatureText}}}};
  EXPECT_EQ(evaluate_update_list("0.1.3", list, kSite).check.url, "https://brighttarn.app/downloads/desktop/top.run");
  // A url of another type there hides the top-level one.
  list["platforms"] = {{"linux-x86_64", {{"url", 5}}}};
  auto hidden = evaluate_update_list("0.1.3", list, kSite);
  EXPECT_EQ(hidden.check.url, std::nullopt);
  EXPECT_EQ(hidden.check.problem, "the update list has no installer address");
  // Only addresses starting with "https://" are kept.
  list.erase("platforms");
  // This differs from the accepted top-level address only in its scheme. The platforms entry has
  // to be gone by now, or its url of 5 would still hide this one.
  list["url"] = "http://brighttarn.app/downloads/desktop/top.run";
  EXPECT_EQ(evaluate_update_list("0.1.3", list, kSite).check.url, std::nullopt);
  // A list that is not an object offers nothing.
  auto none = evaluate_update_list("0.1.3", Json::array({1, 2}), kSite);
  // The whole record is compared: the current version is still filled in, and a list of the wrong
  // type is not reported as a problem.
  EXPECT_EQ(none.check, (UpdateCheck{"0.1.3", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false}));
}

TEST(SiteDesktopDownload, AddressRule) {
  const std::string d = "https://brighttarn.app/downloads/desktop/";
  // The url must repeat the origin's host and port, then the fixed folder, then one plain file
  // name ending in lower-case ".run". An explicit ":443" is not treated as the default port and
  // fails to match. Since ".run" passes, a leading dot is allowed, and it is the double dot that
  // rules out "..a.run". In the last two cases the url matches its origin, so the origin itself is
  // what gets refused, for an empty host or an "@".
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {kSite, d + "BrightTarn-0.1.4_setup.run", true},
      {kSite, "https://BrightTarn.APP/downloads/desktop/a.run", true},  // host in other letter case
      {"https://brighttarn.app///", d + "a.run", true},                 // the origin's trailing "/" ignored
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/downloads/desktop/a.run", true},
      {kSite, "https://other.app/downloads/desktop/a.run", false},
      {kSite, "https://brighttarn.app.evil/downloads/desktop/a.run", false},
      {kSite, "https://brighttarn.ap/downloads/desktop/a.run", false},
      {kSite, d + "a.run?x=1", false},
      {kSite, d + "a.run#top", false},
      {kSite, "https://user@brighttarn.app/downloads/desktop/a.run", false},
      {kSite, "https://brighttarn.app@evil.app/downloads/desktop/a.run", false},
      {kSite, "https://brighttarn.app/downloads/other/a.run", false},
      {kSite, "https://brighttarn.app/downloads/desktopx/a.run", false},
      {kSite, d + "old/a.run", false},
      {kSite, d + "..a.run", false},
      {kSite, d + "a.msi", false},
      {kSite, d + "a.RUN", false},
      {kSite, d + "a.exe", false},  // a Windows installer is not this system's
      {kSite, d + ".run", true},
      {kSite, d, false},
      {kSite, d + "a b.run", false},
      {kSite, d + "a%2f.run", false},
      {kSite, "https://brighttarn.app\\downloads/desktop/a.run", false},
      {kSite, "https://brighttarn.app/downloads/desktop/a.run" + std::string(1, '\0'), false},
      {kSite, "https://brighttarn.app:443/downloads/desktop/a.run", false},
      {"http://brighttarn.app", "https://brighttarn.app/downloads/desktop/a.run", false},
      {"https://", "https:///downloads/desktop/a.run", false},
      {"https://a@b", "https://a@b/downloads/desktop/a.run", false},
  };
  for (const auto& [site, url, want] : cases) EXPECT_EQ(is_site_desktop_download(site, url), want) << site << " " << url;
  // Through the list, a refused address is the list's problem.
  Json list = good_list();
  list["url"] = "https://brighttarn.app/downloads/desktop/a.run?x";
  EXPECT_EQ(evaluate_update_list("0.1.3", list, kSite).check.problem,
            "the installer address is not this site's desktop download");
}

TEST(SignatureShape, Table) {
  const std::string b64_80(80, 'A');
  // Two shapes pass: a single run of base64, where 80 characters are enough and "=" padding counts
  // towards them (78 + 2), or the commented form of four lines, with either kind of line ending.
  // Blank text is reported as unsigned, not as malformed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {std::string(79, 'A'), "the update signature is not a signature"},
      {b64_80, std::nullopt},
      {std::string(78, 'A') + "==", std::nullopt},
      {std::string(79, 'A') + "*", "the update signature is not a signature"},
      {"untrusted comment: x\nA\nB", "the update signature is not a signature"},
      {"untrusted comment: x\nA\nB\n", "the update signature is not a signature"},  // a final line feed adds no line
      {"untrusted comment: x\r\nA\r\nB\r\nC", std::nullopt},
      {"untrusted comment: x\nA\nB\nC", std::nullopt},
      {"", "the update is not signed"},
      {"   \n\t ", "the update is not signed"},
  };
  for (const auto& [sig, want] : cases) {
    SCOPED_TRACE(sig);
    Json list = good_list();
    list["signature"] = sig;
    EXPECT_EQ(evaluate_update_list("0.1.3", list, kSite).check.problem, want);
  }
  // A signature that is not text counts as empty.
  Json list = good_list();
  list["signature"] = Json::array();
  EXPECT_EQ(evaluate_update_list("0.1.3", list, kSite).check.problem, "the update is not signed");
  // The platform entry's signature comes first.
  list["platforms"] = {{"linux-x86_64", {{"signature", b64_80}}}};
  // The top-level signature is still the empty array from the step before, so this plan can only
  // come from the platform entry.
  EXPECT_EQ(evaluate_update_list("0.1.3", list, kSite).plan->signature, b64_80);
}

TEST(Sha256AndSize, Table) {
  struct Case {
    const char* key;
    Json value;
    std::optional<std::string> problem;
  };
  // A size that is missing, text, negative or fractional counts as absent, while a whole number
  // outside 1 to 67108864 (64 MiB) gets a different problem. Both ends of the range are tried,
  // along with the values just past them. Whitespace around a hash is ignored.
  const std::vector<Case> cases = {
      {"sha256", nullptr, "the update list has no sha256 for the installer"},
      {"sha256", 12, "the update list has no sha256 for the installer"},
      {"sha256", std::string(63, 'a'), "the update list's sha256 is not a hash"},
      {"sha256", std::string(65, 'a'), "the update list's sha256 is not a hash"},
      {"sha256", std::string(63, 'a') + "g", "the update list's sha256 is not a hash"},
      {"sha256", "  " + std::string(64, 'F') + "\n", std::nullopt},
      {"size", nullptr, "the update list has no installer size"},
      {"size", "1024", "the update list has no installer size"},
      {"size", -1, "the update list has no installer size"},
      {"size", 1024.5, "the update list has no installer size"},
      {"size", 0, "the installer size is not one this app will download"},
      {"size", 67108865, "the installer size is not one this app will download"},
      {"size", 67108864, std::nullopt},
      {"size", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
    Json list = good_list();
    // A null in the table means the key is missing from the list, not present with a null value.
    if (c.value.is_null())
      list.erase(c.key);
    else
      list[c.key] = c.value;
    auto ev = evaluate_update_list("0.1.3", list, kSite);
    EXPECT_EQ(ev.check.problem, c.problem);
    EXPECT_EQ(ev.plan.has_value(), !c.problem);
  }
  Json list = good_list();
  list["sha256"] = std::string(64, 'F');
  // The plan holds the hash in lower case, whatever case the list used.
  EXPECT_EQ(evaluate_update_list("0.1.3", list, kSite).plan->sha256, std::string(64, 'f'));
}

TEST(UpdateCheckRecord, KeysInOrderWithNulls) {
  auto c = update_check_problem("0.1.3", "no update list is published yet");
  // Comparing the compact text, not parsed JSON, fixes the key order and requires absent values to
  // be written as null.
  EXPECT_EQ(base::json::compact(update_check_json(c)),
            R"({"current":"0.1.3","latest":null,"newer":false,"url":null,"notes":null,)"
            R"("problem":"no update list is published yet","started":false})");
}

TEST(CheckForUpdates, RefusesWhileStreamingBeforeAnything) {
  testsupport::TempDir dir;
  UpdaterDeps deps;
  // A loopback address, so even if the refusal failed to happen, no request would leave this
  // machine.
  deps.site_origin = "https://127.0.0.1:1";
  deps.settings_folder = dir / "settings";
  deps.is_streaming = [] { return true; };
  auto r = check_for_updates(deps);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "not while a stream is running");
  // The missing folder shows the refusal came before any settings or log file could be written
  // there.
  EXPECT_FALSE(fs::exists(deps.settings_folder));
}

}  // namespace
}  // namespace updates
