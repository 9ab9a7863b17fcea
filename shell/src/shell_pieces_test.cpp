// The shell's pure pieces: URL patterns, globs, policies and asset serving.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/assets.h"
#include "shell/page_api.h"
#include "shell/permissions.h"

namespace shell {
namespace {

TEST(UrlPattern, MatchesSchemeHostPortAndPathGlob) {
  auto p = UrlPattern::parse("https://brighttarn.app/*");
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* url;
    bool match;
  } cases[] = {
      {"https://brighttarn.app/", true},
      {"https://brighttarn.app", true},  // the path is "/"
      {"https://BrightTarn.APP/room/x", true},
      {"https://brighttarn.app:443/a", true},
      {"https://user:pw@brighttarn.app/a?b#c", true},
      {"https://brighttarn.app:444/", false},
      {"http://brighttarn.app/", false},
      {"https://brighttarn.app.evil.example/", false},
      {"https://brighttarn.app@evil.example/", false},
      {"https://evil.example/?https://brighttarn.app/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->matches(c.url), c.match) << c.url;
  // A URL without a port counts as 443, which differs from the pattern's 8443.
  auto with_port = UrlPattern::parse("https://127.0.0.1:8443/*");
  ASSERT_TRUE(with_port.ok());
  EXPECT_TRUE(with_port->matches("https://127.0.0.1:8443/x"));
  EXPECT_FALSE(with_port->matches("https://127.0.0.1/x"));
  // Parsing fails without a scheme, and also when the host between "//" and the path is empty.
  EXPECT_FALSE(UrlPattern::parse("nohost").ok());
  EXPECT_FALSE(UrlPattern::parse("https:///x").ok());
}

TEST(Glob, StarCrossesSlashesAndMatchesTheWholeText) {
  EXPECT_TRUE(glob_match("https://a/*", "https://a/b/c"));
  EXPECT_TRUE(glob_match("https://a/*", "https://a/"));
  EXPECT_FALSE(glob_match("https://a/*", "https://a"));
  EXPECT_FALSE(glob_match("https://a/*", "Https://a/"));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "Main"));
  // The question mark takes the "a" and the star takes "-x".
  EXPECT_TRUE(glob_match("m?in*", "main-x"));
  EXPECT_TRUE(glob_match("*a*b*", "xxaxxbxx"));
  // The pattern ends in "b" with no star after it, so the trailing "c" makes the match fail.
  EXPECT_FALSE(glob_match("*a*b", "xxaxxbxxc"));
}

// This policy has no script-src, so one is appended. It needs 'self' because a script-src replaces
// default-src for scripts, and a hash alone would block the page's own script files. The existing
// style-src is extended in place.
TEST(Policy, HashJoinsScriptSrcAndNonceJoinsStyleSrc) {
  std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc:";
  EXPECT_EQ(extend_policy(policy, {"'sha256-abc='"}, "N0nce"),
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-N0nce'; img-src 'self' data:; "
            "connect-src 'self' ipc:; script-src 'self' 'sha256-abc='");
  // 'none' has to go, since it has meaning only when it stands alone. An empty nonce adds no
  // style-src.
  EXPECT_EQ(extend_policy("script-src 'none'", {"'sha256-x'"}, ""), "script-src 'sha256-x'");
}

// out_size goes in as the buffer's capacity and comes back as the compressed length, hence the
// final resize.
std::string brotli(const std::string& s) {
  size_t out_size = BrotliEncoderMaxCompressedSize(s.size());
  std::string out(out_size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const uint8_t*>(s.data()), &out_size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(out_size);
  return out;
}

// Assets are stored brotli-compressed, and serve_asset returns them decompressed with the nonce
// filled in.
TEST(ServeAsset, HtmlGetsAFreshNonceAndItsPolicy) {
  std::string page = std::string("<style nonce=\"") + kNoncePlaceholder + "\">a{}</style><script>1</script>";
  AssetLookup assets = [&](const std::string& path) -> std::optional<Asset> {
    if (path == "/index.html") return Asset{brotli(page), {"'sha256-h'"}};
    if (path == "/mark.png") return Asset{brotli("\x89PNG"), {}};
    if (path == "/broken") return Asset{"not brotli at all", {}};
    return std::nullopt;
  };
  // The nonce source is passed in so that the body and the header can be compared exactly; both
  // must carry the same nonce, or the browser would reject the inline style.
  auto r = serve_asset(assets, "default-src 'self'", "/index.html", [] { return std::string("NONCE1"); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<style nonce=\"NONCE1\">a{}</style><script>1</script>");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(r.headers[0].second, "default-src 'self'; script-src 'self' 'sha256-h'; style-src 'self' 'nonce-NONCE1'");

  auto png = serve_asset(assets, "default-src 'self'", "/mark.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.body, "\x89PNG");
  for (const auto& h : png.headers) EXPECT_NE(h.first, "Content-Security-Policy");

  // Paths go to the lookup as they are: "/" doesn't stand for the index page, and neither dot
  // segments nor letter case are normalised.
  for (const char* missing : {"/", "/index.htm", "/../index.html", "index.html", "/INDEX.HTML"})
    EXPECT_EQ(serve_asset(assets, "", missing).status, 404) << missing;
  // An asset that is found but can't be decompressed gives 500, which keeps it apart from a
  // missing one.
  EXPECT_EQ(serve_asset(assets, "", "/broken").status, 500);
}

TEST(ServeAsset, NoncesAreFreshAndUnpredictable) {
  auto a = make_nonce(), b = make_nonce();
  EXPECT_NE(a, b);
  // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, so 24
  // with padding.
  EXPECT_EQ(a.size(), 24u);  // 16 bytes in base64
}

// Escaping "<" keeps the HTML parser from seeing a closing script tag inside the literal. The
// bytes E2 80 A8 are U+2028, which older JavaScript engines treat as a line break that ends a
// string.
TEST(PageApi, StringLiteralsCannotBreakOutOfAScript) {
  EXPECT_EQ(js_string("a\"b\\c\n</script>"), "\"a\\\"b\\\\c\\n\\u003c/script>\"");
  EXPECT_EQ(js_string("\xE2\x80\xA8"), "\"\\u2028\"");
  auto scripts = page_api_scripts();
  ASSERT_EQ(scripts.size(), 6u);
  EXPECT_NE(scripts[0].find("window.top !== window"), std::string::npos);
  for (const auto& s : scripts) EXPECT_EQ(s.find('@'), std::string::npos) << "a name was left unfilled";
  // The backslashes before the quotes show that the event travels as JSON inside a JavaScript
  // string literal.
  auto e = event_delivery_script("stream_started", "null", {3, 4});
  EXPECT_NE(e.find("\\\"ids\\\":[3,4]"), std::string::npos) << e;
}

}  // namespace
}  // namespace shell
