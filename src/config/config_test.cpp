/*
 * Checks the application's configuration, version parsing, embedded files and icon, and then the
 * context that gathers them on a thread of its own. Expected values for the embedded files are
 * worked out again from the source tree, with sha256_hash_source() rebuilding the policy hashes
 * independently of the generator. The last test runs the generator itself on small pages. Tests
 * that need an outside program skip when it is absent.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pthread.h>

#include "config/app_config.h"
#include "config/app_context.h"
#include "config/build_settings.h"
#include "shell/assets.h"
#include "testsupport/support.h"

namespace config {
namespace {

// The origin is passed in, so the expected policy is the same for every build; it appears at the
// end of connect-src.
TEST(Configuration, Values) {
  auto c = build_app_configuration("https://brighttarn.app");
  EXPECT_EQ(c.product_name, "BrightTarn");
  EXPECT_EQ(c.version, "0.1.3");
  EXPECT_EQ(c.identifier, "app.brighttarn.desktop");
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost https://brighttarn.app");
  // These have to match the identifiers that capabilities() gives its two entries.
  EXPECT_EQ(c.capabilities, (std::vector<std::string>{"remote-site", "local-fallback"}));
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.icons.back(), "icons/icon.ico");
  EXPECT_EQ(c.icons.size(), 5u);
  EXPECT_TRUE(c.windows.empty());
  EXPECT_TRUE(c.global_api);
  EXPECT_EQ(base::json::compact(c.plugins), R"({"deep-link":{"desktop":{"schemes":["brighttarn"]}}})");
  EXPECT_EQ(c.deep_link_schemes(), std::vector<std::string>{"brighttarn"});
  // Icon paths are relative to the source directory, and a missing file would otherwise go
  // unnoticed here.
  for (const auto& icon : c.icons) EXPECT_TRUE(std::filesystem::exists(testsupport::source_dir() / icon)) << icon;
}

TEST(Configuration, SiteOriginIsSchemeAndHostOnly) {
  std::string origin(site_origin());
  EXPECT_EQ(origin.rfind("https://", 0), 0u) << origin;
  EXPECT_EQ(origin.find('/', 8), std::string::npos) << origin;
}

TEST(SemVer, ParsesStrictly) {
  auto v = parse_semver("0.1.3");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (SemVer{0, 1, 3, "", ""}));
  auto full = parse_semver("1.2.3-beta.1+build.7");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->pre, "beta.1");
  EXPECT_EQ(full->build, "build.7");
  EXPECT_EQ(full->text(), "1.2.3-beta.1+build.7");
  // Covers missing and extra parts, leading zeros in the core and in a numeric pre-release part,
  // empty suffixes, a prefix letter, a leading space, and a major number of twenty nines, which is
  // too large for 64 bits.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", " 1.2.3",
                          "1.2.3-a..b", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
}

// The authors text is expected to be empty, not absent, so readers of the product information can
// use it without a check.
TEST(ProductInfo, FromTheConfiguration) {
  auto p = build_product_info(build_app_configuration("https://brighttarn.app"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->name, "BrightTarn");
  EXPECT_EQ(p->version, (SemVer{0, 1, 3, "", ""}));
  EXPECT_EQ(p->authors, "");
  EXPECT_EQ(p->description, "BrightTarn for Windows: your Tarns, with a game-streaming engine inside them.");
  EXPECT_EQ(p->package_name, "brighttarn-desktop");
}

// Builds a policy source the way a browser compares it: a SHA-256 digest of the exact text, in
// padded base64, inside single quotes. The 32-byte digest becomes 44 characters and a terminating
// zero, which fits the 64-byte buffer.
std::string sha256_hash_source(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Compares the embedded set with the directory in both directions: a file missing from the program
// and one left over in it both change the list.
TEST(BuiltInAssets, UnpackToTheDistFiles) {
  auto assets = BuiltInAssets::compiled_in();
  const auto dist = testsupport::source_dir() / "dist";
  std::vector<std::string> expected;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist))
    if (e.is_regular_file()) expected.push_back("/" + std::filesystem::relative(e.path(), dist).generic_string());
  // The directory walk has no fixed order, while paths() follows the sorted map.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(assets.paths(), expected);
  EXPECT_TRUE(assets.contains("/index.html"));
  EXPECT_TRUE(assets.contains("/mark.png"));
  for (const auto& path : expected) {
    SCOPED_TRACE(path);
    auto bytes = assets.get(path);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    // The leading slash is dropped because joining an absolute path would replace dist instead of
    // extending it.
    EXPECT_EQ(*bytes, testsupport::read_file(dist / path.substr(1)));
    EXPECT_NE(*assets.compressed(path), *bytes);  // stored compressed
  }
  EXPECT_FALSE(assets.get("/missing.html").ok());
  // Lookups do not add a slash, so the same name without one is unknown.
  EXPECT_FALSE(assets.compressed("index.html").has_value());
}

TEST(BuiltInAssets, ScriptHashesMatchTheInlineScripts) {
  auto assets = BuiltInAssets::compiled_in();
  auto html = *assets.get("/index.html");
  std::vector<std::string> want;
  // Every script element without a src attribute, its text exactly as between the tags.
  for (size_t pos = 0; (pos = html.find("<script", pos)) != std::string::npos;) {
    // Only the text up to this bracket is searched for src, so a " src=" inside the script body
    // does not count.
    size_t open_end = html.find('>', pos);
    ASSERT_NE(open_end, std::string::npos);
    size_t end = html.find("</script>", open_end);
    ASSERT_NE(end, std::string::npos);
    if (html.substr(pos, open_end - pos).find(" src=") == std::string::npos)
      want.push_back(sha256_hash_source(html.substr(open_end + 1, end - open_end - 1)));
    // Going on from the closing tag is enough: "</script>" does not contain "<script", so it
    // cannot be found as another opening.
    pos = end;
  }
  // Must stop the test, since want[0] is read below.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(assets.script_hashes("/index.html"), want);
  // 8 characters of opening quote and "sha256-", 44 of base64 and the closing quote make 53.
  EXPECT_EQ(want[0].size(), 53u);
  EXPECT_TRUE(assets.script_hashes("/mark.png").empty());
  EXPECT_EQ(assets.all_script_hashes().size(), 1u);
}

// Half a stream, text that was never packed, and output over the limit must each give an error
// instead of partial bytes.
TEST(BuiltInAssets, CorruptDataIsAnError) {
  std::string packed = std::string(*BuiltInAssets::compiled_in().compressed("/index.html"));
  EXPECT_FALSE(shell::brotli_decompress(packed.substr(0, packed.size() / 2)).ok());
  EXPECT_FALSE(shell::brotli_decompress("not brotli at all").ok());
  EXPECT_FALSE(shell::brotli_decompress(packed, 10).ok());  // larger than allowed
  // The stream itself is intact; only the recorded size of 3 is wrong, so get() has to refuse on
  // size alone.
  BuiltInAssets lying({{"/x", BuiltInAssets::Entry{packed, 3}}}, {});
  EXPECT_FALSE(lying.get("/x").ok());
}

// The size checks run everywhere; the pixel comparison needs the converter and is skipped without
// it.
TEST(DefaultWindowIcon, IsTheFirstImageOfTheIconFile) {
  auto icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  if (!testsupport::have_program("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  auto ico = (testsupport::source_dir() / "icons" / "icon.ico").string();
  // "[0]" picks the first image in the file, and the output is raw RGBA with 8 bits a channel, the
  // layout Icon uses.
  auto r = testsupport::run({"convert", ico + "[0]", "-depth", "8", "rgba:-"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 4096u);
  // Fully transparent pixels may carry any colour.
  for (size_t i = 0; i < 4096; i += 4) {
    if (icon.rgba[i + 3] == 0 && static_cast<unsigned char>(r.out[i + 3]) == 0) continue;
    // Compares a whole pixel at a time and prints its index, so byte 132 is reported as pixel 33,
    // the second in the second row.
    ASSERT_EQ(std::string(r.out.data() + i, 4), std::string(reinterpret_cast<char*>(&icon.rgba[i]), 4)) << i / 4;
  }
}

// Stands in for the parts with callbacks. The permissions callback sees both capability names,
// which shows that the configuration is ready before it is asked, and a null table does not stop
// the build.
TEST(Context, BuildsEveryPart) {
  ContextParts parts;
  bool asked_permissions = false;
  parts.permissions = [&](const AppConfiguration& c) {
    asked_permissions = c.capabilities.size() == 2;
    return nullptr;
  };
  parts.page_api_scripts = [] { return std::vector<std::string>{"core", "autostart"}; };
  auto ctx = build_generated_context(BuiltInAssets::compiled_in(), parts);
  EXPECT_TRUE(asked_permissions);
  EXPECT_EQ(ctx.config.version, "0.1.3");
  EXPECT_EQ(ctx.package.version.text(), "0.1.3");
  EXPECT_EQ(ctx.page_api_scripts, (std::vector<std::string>{"core", "autostart"}));
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_TRUE(ctx.assets.contains("/index.html"));
  EXPECT_NE(ctx.config.content_security_policy.find(std::string(site_origin())), std::string::npos);
}

// Measures the stack from inside the running thread, since only there does the size really granted
// show.
TEST(ContextThread, RunsWithAnEightMebibyteStack) {
  size_t stack = 0;
  std::string name;
  auto out = run_context_thread(BuiltInAssets::compiled_in(), {}, [&](BuiltInAssets a, const ContextParts& p) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    return build_generated_context(std::move(a), p);
  });
  ASSERT_EQ(out.kind, ContextThreadOutcome::Kind::built);
  ASSERT_TRUE(out.context.has_value());
  EXPECT_EQ(out.context->config.product_name, "BrightTarn");
  EXPECT_GE(stack, kContextThreadStack);
  // The system may round the size up, so up to one mebibyte more is accepted; a much larger value
  // would mean that the request was ignored.
  EXPECT_LT(stack, kContextThreadStack + (1u << 20));
  // Linux keeps 15 characters of a thread name and a terminating zero, so the full name is cut
  // before comparing.
  EXPECT_EQ(name, std::string(kContextThreadName).substr(0, 15));
}

// An exception that left the thread's function would end the whole program, so it must be caught
// on that thread and come back as an outcome with its message.
TEST(ContextThread, FailureWhileBuildingIsCaught) {
  auto out = run_context_thread(BuiltInAssets{}, {}, [](BuiltInAssets, const ContextParts&) -> AppContext {
    throw std::runtime_error("pattern did not parse");
  });
  EXPECT_EQ(out.kind, ContextThreadOutcome::Kind::panicked);
  EXPECT_EQ(out.failure, "pattern did not parse");
  EXPECT_FALSE(out.context.has_value());
}

TEST(ContextThread, ThreadThatCannotBeMade) {
  // A stack larger than the address space cannot be had.
  auto out = run_context_thread(BuiltInAssets{}, {}, nullptr, SIZE_MAX / 2);
  // The builder is null and is never called, as there is no thread to run it. This outcome is kept
  // apart from a failure inside the build.
  EXPECT_EQ(out.kind, ContextThreadOutcome::Kind::no_thread);
  EXPECT_FALSE(out.failure.empty());
}

TEST(ContextThreadDeathTest, FailingPartEndsWithCode101) {
  // This style runs the test program afresh for the child, which avoids forking while other
  // threads may hold locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ContextParts parts;
  parts.page_api_scripts = []() -> std::vector<std::string> { throw std::runtime_error("script table broken"); };
  // Checks both the exit code and the text on standard error, which carries the message of the
  // part that failed.
  EXPECT_EXIT(build_context_or_exit(BuiltInAssets{}, parts), ::testing::ExitedWithCode(101),
              "generated application context panicked while it was being created: script table broken");
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// The build-time generator on pages of the test's own: which scripts get a hash.
TEST(EmbedAssets, HashesOnlyInlineScripts) {
  const auto tool = testsupport::binary_dir() / "src" / "bt_embed_assets";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "no generator at " << tool;
  testsupport::TempDir dir;
  // Three inline bodies: one whose line breaks count towards the hash, one in a module script, and
  // an empty one, which still gets a hash. Around them stand an upper-case tag, a "<scripts>"
  // element that is no script, and two scripts with src, one of them after a line break and in
  // single quotes.
  const std::string a = "\n  run();\n", b = "x=1", c = "";
  const std::string html = "<html><SCRIPT>" + a + "</SCRIPT><script src=\"x.js\"></script>" +
                           "<scripts>no</scripts><script type=\"module\">" + b + "</script><script>" + c +
                           "</script><script\nsrc='y.js'></script></html>";
  testsupport::write_file(dir / "page.html", html);
  // Not real Brotli data: the generator stores this file as it is, so its 6 bytes are the stored
  // size expected below.
  testsupport::write_file(dir / "page.html.br", "packed");
  testsupport::write_file(dir / "pic.png", "png");
  const auto mascot = testsupport::source_dir() / "icons" / "mascot.txt";
  auto out = dir / "out.cpp";
  // After the output and the mascot file the arguments come in threes: the path, the packed file
  // and the original, from which the hashes and the unpacked size are taken.
  auto r = testsupport::run({tool.string(), out.string(), mascot.string(), "/page.html",
                             (dir / "page.html.br").string(), (dir / "page.html").string(), "/pic.png",
                             (dir / "pic.png").string(), (dir / "pic.png").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = testsupport::read_file(out);
  // Hashes follow page order and the list ends in nullptr, so a file without scripts still has a
  // valid array of one element.
  const std::string want = "{\"" + sha256_hash_source(a) + "\", \"" + sha256_hash_source(b) + "\", \"" +
                           sha256_hash_source(c) + "\", nullptr}";
  EXPECT_NE(text.find("hashes_0[] = " + want), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("hashes_1[] = {nullptr}"), std::string::npos);
  // The record holds the path, the data, the stored size 6, the original length, the hash array
  // and its count of 3, which leaves out the closing nullptr.
  EXPECT_NE(text.find("{\"/page.html\", asset_0, 6, " + std::to_string(html.size()) + ", hashes_0, 3}"),
            std::string::npos);
}

}  // namespace
}  // namespace config
