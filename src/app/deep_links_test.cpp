#include "app/deep_links.h"

#include <gtest/gtest.h>

#include "commands/testing/fixture.h"

namespace app {
namespace {

using commands::testing::Fixture;

std::string payload(std::vector<std::string> urls) { return base::json::Json(urls).dump(); }

TEST(DeepLinks, LinksAgainstTheNavigationLog) {
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  struct Case {
    std::string link;
    std::optional<std::string> room;  // nothing: ignored
  } cases[] = {
      {"brighttarn://tarn/abc_DEF-123", "abc_DEF-123"},
      {"BRIGHTTARN://tarn/abc", "abc"},  // the scheme is lower-cased
      {"BrightTarn://tarn/abc", "abc"},
      {"brighttarn://TARN/abc", std::nullopt},  // the host is compared as written
      {"brighttarn://tarnx/abc", std::nullopt},
      {"brighttarn://other/abc", std::nullopt},
      {"https://tarn/abc", std::nullopt},
      {"brighttarn://tarn/abc/", std::nullopt},
      {"brighttarn://tarn/a/b", std::nullopt},
      {"brighttarn://tarn/", std::nullopt},
      {"brighttarn://tarn", std::nullopt},
      {"brighttarn:tarn/abc", std::nullopt},
      {"brighttarn://tarn/" + id64, id64},
      {"brighttarn://tarn/" + id65, std::nullopt},
      {"brighttarn://tarn/abc?", std::nullopt},
      {"brighttarn://tarn/abc#", std::nullopt},
      {"brighttarn://tarn/abc?x=1", std::nullopt},
      {"brighttarn://tarn/abc#top", std::nullopt},
      {"brighttarn://tarn/a%20b", std::nullopt},
      {"brighttarn://tarn/%41", std::nullopt},  // never decoded into "A"
      {"brighttarn://tarn/a.b", std::nullopt},
      {"brighttarn://%74arn/abc", std::nullopt},          // nor "%74" into "t"
      {"brighttarn://tarn/x/../abc", "abc"},              // dot segments go, as the standard has it
      {"brighttarn://user:secret@tarn:4443/abc", "abc"},  // user name, password and port are not looked at
      {"brighttarn://user@tarn/abc", "abc"},
      {"  brighttarn://tarn/abc \n", "abc"},  // the parser's own trimming
  };
  for (const auto& c : cases) {
    Fixture f;
    on_deep_link(*f.app, payload({c.link}));
    auto nav = f.main_window->navigations();
    if (c.room) {
      ASSERT_EQ(nav.size(), 1u) << c.link;
      EXPECT_EQ(nav[0], "https://brighttarn.app/room/" + *c.room) << c.link;
      EXPECT_EQ(f.main_window->count("show"), 1u) << c.link;
      EXPECT_EQ(f.main_window->count("set_focus"), 1u) << c.link;
    } else {
      EXPECT_TRUE(nav.empty()) << c.link;
      EXPECT_EQ(f.main_window->count("show"), 0u) << c.link;
    }
  }
}

TEST(DeepLinks, PayloadsThatAreNotAnArrayOfUrlsDoNothing) {
  const std::string bad[] = {
      "",
      "{}",
      "\"brighttarn://tarn/abc\"",
      "[\"brighttarn://tarn/abc\", 3]",
      "[\"brighttarn://tarn/abc\", \"not a url\"]",  // one bad string spoils the lot
      "[\"brighttarn://tarn/abc\"] x",
      "[\"brighttarn://tarn/abc\"",
  };
  for (const auto& p : bad) {
    Fixture f;
    on_deep_link(*f.app, p);
    EXPECT_TRUE(f.main_window->navigations().empty()) << p;
    EXPECT_TRUE(f.main_window->calls().empty()) << p;
  }
  Fixture f;
  on_deep_link(*f.app, " [\"brighttarn://tarn/abc\"]\n ");
  EXPECT_EQ(f.main_window->navigations().size(), 1u);
}

TEST(DeepLinks, TwoLinksNavigateTwiceAndEndOnTheSecond) {
  Fixture f;
  on_deep_link(*f.app, payload({"brighttarn://tarn/one", "brighttarn://tarn/a/b", "brighttarn://tarn/two"}));
  EXPECT_EQ(f.main_window->navigations(),
            (std::vector<std::string>{"https://brighttarn.app/room/one", "https://brighttarn.app/room/two"}));
  EXPECT_EQ(f.main_window->count("show"), 2u);
}

TEST(DeepLinks, WithoutAMainWindowTheModeIsStillEvaluated) {
  Fixture f;
  f.app->remove_window("main");
  on_deep_link(*f.app, payload({"brighttarn://tarn/abc"}));
  // show_main_window ran: the never-evaluated mode was evaluated and announced.
  EXPECT_EQ(f.app->emitted("performance_mode_changed").size(), 1u);
}

TEST(DeepLinks, RoomAddressDropsTrailingSlashesOfTheOrigin) {
  EXPECT_EQ(room_address("https://brighttarn.app/", "abc"), "https://brighttarn.app/room/abc");
  EXPECT_EQ(room_address("https://brighttarn.app//", "abc"), "https://brighttarn.app/room/abc");
  EXPECT_EQ(room_address("https://127.0.0.1:8443", "x"), "https://127.0.0.1:8443/room/x");
}

TEST(DeepLinks, ParserKeepsEmptyQueryAndFragmentApartFromNone) {
  auto a = parse_link_url("brighttarn://tarn/abc");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->query);
  EXPECT_FALSE(a->fragment);
  auto b = parse_link_url("brighttarn://tarn/abc?#");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->query, "");
  EXPECT_EQ(b->fragment, "");
  EXPECT_FALSE(parse_link_url("no scheme here"));
  EXPECT_FALSE(parse_link_url("brighttarn://tarn:port/abc"));
}

}  // namespace
}  // namespace app
