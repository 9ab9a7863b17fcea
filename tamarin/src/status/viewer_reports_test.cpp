/*
 * Checks when a viewer's reading is too old to keep, and which JSON shapes are accepted as a
 * reading. Times are plain numbers passed in, so no clock is needed.
 */
#include <gtest/gtest.h>

#include "tamarin/receivers.h"

namespace tamarin {
namespace {

Held held(std::string id, uint64_t at) {
  Held h;
  h.reading.viewer_id = std::move(id);
  h.received_at_ms = at;
  return h;
}

std::vector<std::string> ids(const std::vector<Held>& v) {
  std::vector<std::string> out;
  for (const auto& h : v) out.push_back(h.reading.viewer_id);
  return out;
}

TEST(PruneStaleReadings, TenSecondsIsStaleNineNineNineNineIsNot) {
  const uint64_t now = 100'000;
  // Ages are 10,000, 9,999 and 10,001 ms, then one from the future, 20,000 and 0. Fresh and stale
  // alternate, so the expected b, d, f also shows that order survives the removal.
  ReceiverWindow w{held("a", now - 10'000), held("b", now - 9'999),  held("c", now - 10'001),
                   held("d", now + 3'000),  held("e", now - 20'000), held("f", now)};
  auto kept = recent_readings(w, now);
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"b", "d", "f"}));
  // The window itself was pruned.
  EXPECT_EQ(w.size(), 3u);
}

TEST(PruneStaleReadings, EmptyWindowGivesEmptyCopy) {
  ReceiverWindow w;
  EXPECT_TRUE(recent_readings(w, 5).empty());
}

TEST(ReceiverReading, ReadsObjectWithNullsAndWritesAll17Keys) {
  // Covers a key with a null, several missing keys and an unknown one, none of which may make the
  // read fail.
  auto j =
      base::json::Json::parse(R"({"viewerId":"v1","decodedFps":59.94,"frameWidth":1920,"codec":null,"extra":{"x":1}})");
  auto r = ReceiverReading::fields().read(j);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->viewer_id, "v1");
  EXPECT_EQ(r->frame_width, 1920u);
  EXPECT_FALSE(r->codec);
  auto out = to_json(*r);
  EXPECT_EQ(out.size(), 17u);
  EXPECT_EQ(out.begin().key(), "viewerId");
  EXPECT_TRUE(out["renderQueueMs"].is_null());
}

TEST(ReceiverReading, RejectsWrongShapes) {
  // In turn: no viewerId, a number as viewerId, a negative width, a width of 2^32 (one more than
  // 32 bits hold), a number given as text, and no object at all.
  for (const char* text :
       {R"({"decodedFps":1})", R"({"viewerId":5})", R"({"viewerId":"a","frameWidth":-1})",
        R"({"viewerId":"a","frameWidth":4294967296})", R"({"viewerId":"a","decodeMs":"2"})", R"("a")"}) {
    auto r = ReceiverReading::fields().read(base::json::Json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    // The message must name the record, so a failed report can be traced to its type.
    EXPECT_NE(r.error().message.find("struct ReceiverReading"), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace tamarin
