/*
 * Keeps a bounded log in one lock-guarded deque. Copies of a ring, such as the one a sink
 * captures, reach that same deque; once it is poisoned, pushes are dropped and reads and clears
 * report failure.
 */
#include "tamarin/log.h"

namespace tamarin {

LogRing::LogRing() : ring_(std::make_shared<base::Guarded<std::deque<std::string>>>()) {}

void LogRing::push(std::string line) const {
  auto g = ring_->lock();
  if (g.poisoned()) return;
  // Evicting before the append keeps the size from passing kMaxLines.
  if (g->size() >= kMaxLines) g->pop_front();
  g->push_back(std::move(line));
}

std::optional<std::vector<std::string>> LogRing::lines() const {
  auto g = ring_->lock();
  if (g.poisoned()) return std::nullopt;
  return std::vector<std::string>(g->begin(), g->end());
}

bool LogRing::clear() const {
  auto g = ring_->lock();
  if (g.poisoned()) return false;
  g->clear();
  return true;
}

void push_log_line(const LogRing& ring, std::string line) { ring.push(std::move(line)); }

LogSink new_log_sink(const LogRing& ring) {
  return LogSink([ring](std::string line) { ring.push(std::move(line)); });
}

}  // namespace tamarin
