#pragma once
// Number texts of the tuner's notes and report lines. js_fixed1 rounds the
// exact decimal value half up at one decimal (9.96 gives 10.0); the unit texts
// round to the nearest with an exact tie going to the even digit (12.5 ms gives 12 ms).

#include <optional>
#include <string>

namespace tamarin::autotune {

// floor(x), plus 1 when the fraction is 0.5 or more; infinite and NaN unchanged.
double js_round(double x);
// js_round(x) as a signed integer; "NaN", "Infinity", "-Infinity".
std::string js_integer_text(double x);
// One decimal, half up on the exact value; "NaN", "Infinity", "-Infinity".
std::string js_fixed1(double x);
// "12 ms", or "unavailable".
std::string ms_text(std::optional<double> ms);
// x 100 with two decimals: "1.25%", or "unavailable".
std::string percent_text(std::optional<double> fraction);
// x / 1000 with no decimals: "4800 kbps", or "unavailable".
std::string kbps_text(std::optional<double> bps);

}  // namespace tamarin::autotune
