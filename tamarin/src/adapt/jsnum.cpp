#include "tamarin/src/adapt/jsnum.h"

#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace tamarin::autotune {

namespace {
const char* non_finite(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return nullptr;
}
}  // namespace

double js_round(double x) {
  if (!std::isfinite(x)) return x;
  double f = std::floor(x);
  return x - f >= 0.5 ? f + 1 : f;
}

std::string js_integer_text(double x) {
  if (const char* t = non_finite(x)) return t;
  std::string s = base::format("%.0f", js_round(x));
  return s == "-0" ? "0" : s;
}

std::string js_fixed1(double x) {
  if (const char* t = non_finite(x)) return t;
  // The exact decimal expansion of |x|: every binary fraction ends within 1074 digits,
  // and the digits past the second decimal never change a half-up rounding at the first.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.120f", std::fabs(x));
  std::string s(buf);
  size_t dot = s.find('.');
  std::string digits = s.substr(0, dot) + s.substr(dot + 1, 1);  // integer digits and the first decimal
  bool up = s[dot + 2] >= '5';
  if (up) {
    size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
        if (i == 0) digits.insert(digits.begin(), '1');
      } else {
        digits[i] += 1;
        break;
      }
    }
  }
  std::string out = digits.substr(0, digits.size() - 1) + "." + digits.back();
  return x < 0 ? "-" + out : out;
}

std::string ms_text(std::optional<double> ms) {
  if (!ms) return "unavailable";
  return base::format("%.0f ms", *ms);
}

std::string percent_text(std::optional<double> fraction) {
  if (!fraction) return "unavailable";
  return base::format("%.2f%%", *fraction * 100.0);
}

std::string kbps_text(std::optional<double> bps) {
  if (!bps) return "unavailable";
  return base::format("%.0f kbps", *bps / 1000.0);
}

}  // namespace tamarin::autotune
