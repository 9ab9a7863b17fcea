// The process ids the sound server writes as text: only plain decimal digits
// in a pid's range are one; what a lenient reading would take (a sign, a
// space, a negative number that wraps round) is none.

#include "platform/linux/audio_pulse_core.h"

#include <gtest/gtest.h>

#include <optional>

namespace platform::audio::pulse {
namespace {

TEST(ParsePid, TakesPlainDecimalDigitsInRangeOnly) {
  struct Case {
    const char* text;
    std::optional<uint32_t> pid;
  };
  for (const Case& c :
       {Case{"5", 5u}, Case{"4242", 4242u}, Case{"2147483647", 2147483647u}, Case{"007", 7u},
        Case{nullptr, std::nullopt}, Case{"", std::nullopt}, Case{"0", std::nullopt}, Case{" 5", std::nullopt},
        Case{"5 ", std::nullopt}, Case{"+5", std::nullopt}, Case{"-5", std::nullopt},
        Case{"-18446744073709550616", std::nullopt}, Case{"2147483648", std::nullopt}, Case{"4294967301", std::nullopt},
        Case{"99999999999999999999999", std::nullopt}, Case{"0x10", std::nullopt}, Case{"12a", std::nullopt}})
    EXPECT_EQ(parse_pid(c.text), c.pid) << (c.text ? c.text : "(none)");
}

}  // namespace
}  // namespace platform::audio::pulse
