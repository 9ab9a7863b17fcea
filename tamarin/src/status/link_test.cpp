#include "tamarin/link.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamarin {
namespace {

struct Step {
  PeerState report;
  LinkPhase after;
  const char* line;  // nullptr: nothing written
};

void play(std::vector<Step> steps, bool close_first = false) {
  LinkState link;
  std::vector<std::string> lines;
  auto log = [&](std::string l) { lines.push_back(std::move(l)); };
  if (close_first) mark_link_closing(link);
  for (const auto& st : steps) {
    size_t before = lines.size();
    on_link_state(link, log, st.report);
    auto g = link.lock();
    EXPECT_EQ(g->state, st.after) << static_cast<int>(st.report);
    if (st.line) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), st.line);
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
}

constexpr const char* kUp = "  link    : connected";
constexpr const char* kDrop = "  link    : dropped, waiting to see if it comes back";

TEST(LinkState, Transitions) {
  // New and connecting are ignored; a drop that comes back writes both lines.
  play({{PeerState::new_, LinkPhase::waiting, nullptr},
        {PeerState::connecting, LinkPhase::waiting, nullptr},
        {PeerState::connected, LinkPhase::connected, kUp},
        {PeerState::disconnected, LinkPhase::connected, kDrop},
        {PeerState::disconnected, LinkPhase::connected, kDrop},
        {PeerState::connected, LinkPhase::connected, kUp}});
  // Failing before ever connecting is a loss without a line.
  play({{PeerState::failed, LinkPhase::lost, nullptr}, {PeerState::connected, LinkPhase::lost, nullptr}});
  // The far side closing while connected is a loss.
  play({{PeerState::connected, LinkPhase::connected, kUp}, {PeerState::closed, LinkPhase::lost, nullptr}});
  // After our own close began, only closed moves it on.
  play({{PeerState::failed, LinkPhase::closing, nullptr},
        {PeerState::disconnected, LinkPhase::closing, nullptr},
        {PeerState::closed, LinkPhase::closed, nullptr}},
       /*close_first=*/true);
}

TEST(LinkState, ReasonOnlyOnceLost) {
  LinkState link;
  EXPECT_FALSE(link_lost_reason(*link.lock()));
  on_link_state(link, nullptr, PeerState::closed);
  EXPECT_EQ(link_lost_reason(*link.lock()).value_or(""), kLinkClosed);

  LinkState failed;
  on_link_state(failed, nullptr, PeerState::failed);
  EXPECT_EQ(link_lost_reason(*failed.lock()).value_or(""), kLinkFailed);
  mark_link_closing(failed);  // lost is final
  EXPECT_EQ(failed.lock()->state, LinkPhase::lost);
}

}  // namespace
}  // namespace tamarin
