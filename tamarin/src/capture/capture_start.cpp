/*
 * Works out the numbers a capture starts with from picture sizes, display rates and environment
 * text. The readers of numeric variables fetch the text anew on each call and pass it to a parser
 * that works on a plain string. The panel and target rates give a requested rate, which turns into
 * an interval unless an explicit millisecond value takes its place. Nothing is cached, so a
 * changed variable shows at the next call.
 */
#include "tamarin/src/capture/capture_start.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace tamarin::session {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!base::is_utf8(s)) return std::nullopt;
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Casting a NaN or an out-of-range double to int64_t is undefined, so those values are settled
// before the cast. The limit is 2^63, one past the int64_t maximum, hence the >=.
int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The shortest text that reads back as the same number.
std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

Size output_size(uint32_t w, uint32_t h) {
  auto side = [](uint32_t v, uint32_t cap) {
    // Clearing the low bit comes before the floor: 51 becomes 50, then 64. Both caps are even, so
    // the result stays even.
    uint32_t even = std::max<uint32_t>(v & ~1u, 64);
    return std::min(even, cap);
  };
  return {side(w, 1920), side(h, 1080)};
}

std::optional<uint32_t> parse_capture_adapter(const std::string& value) {
  std::string_view s = value;
  // from_chars accepts no leading plus, so it is taken off here; a lone "+" leaves nothing and
  // fails the digit check.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int32_t> parse_pool(const std::string& value) {
  std::string_view s = value;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // The digits were read without a sign, so v is not negative here and negating it cannot
  // overflow. Checking the range afterwards lets -2147483648 through but not 2147483648.
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<double> parse_raw_ms(const std::string& value) {
  if (value.empty() || value.front() == ' ' || value.back() == ' ') return std::nullopt;
  double v = 0;
  const char* begin = value.data();
  if (*begin == '+') ++begin;
  auto r = std::from_chars(begin, value.data() + value.size(), v);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> env_capture_adapter() {
  auto v = env_text("TAMARIN_CAPTURE_ADAPTER");
  return v ? parse_capture_adapter(*v) : std::nullopt;
}

int32_t env_pool() {
  auto v = env_text("TAMARIN_POOL");
  auto p = v ? parse_pool(*v) : std::nullopt;
  // Unset, not UTF-8 and unparsable all end as 2; zero and negative numbers pass through as given.
  return p.value_or(2);
}

std::optional<double> env_raw_ms() {
  auto v = env_text("TAMARIN_RAW_MS");
  return v ? parse_raw_ms(*v) : std::nullopt;
}

// Presence alone counts, so an empty value also turns it on.
bool env_diag() { return std::getenv("TAMARIN_DIAG") != nullptr; }

int32_t drain_count(int32_t buffers) { return (buffers >= 2 ? buffers : 1) + 2; }

double requested_rate(double panel, double target) {
  if (target <= 0) return 0;
  if (panel <= 0) return target;
  double ratio = panel / target;
  double r = std::round(ratio);
  // A panel near a whole multiple of the target is divided down: 120 over 60 gives 60, while 144
  // over 60 is 2.4 and keeps 144. The floor of 1 prevents a division by zero when the ratio rounds
  // to 0.
  if (std::fabs(ratio - r) < 0.01) return panel / std::max(r, 1.0);
  return panel;
}

std::optional<int64_t> update_interval(std::optional<double> raw_ms, double requested) {
  if (raw_ms) return saturate(*raw_ms * 10'000.0);
  // The fraction is cut off, not rounded: 10,000,000 / 144 gives 69,444.
  if (requested > 0) return saturate(10'000'000.0 / requested);
  return std::nullopt;
}

std::string capture_diag_line(double panel, double target, double requested) {
  return "  [capture] panel " + shortest(panel) + "Hz, target " + shortest(target) + "fps, asking for " +
         shortest(requested) + "fps";
}

}  // namespace tamarin::session
