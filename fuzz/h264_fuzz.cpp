// H.264 access units as an encoder (or a capture card's encoder) hands them
// over: the framing checks, the Annex B split, the parameter-set record and the
// RTP payloader, whose payloads never pass the limit asked for.
//
// Input: byte 0 is the payload limit less 3 (3..258 bytes), the rest the unit.

#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "rtc/packetizer.h"
#include "tamarin/src/encode/h264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = size_t(data[0]) + 3;
  const std::span<const uint8_t> unit(data + 1, size - 1);
  namespace m = tamarin::media;
  m::classify_framing(unit);
  m::is_length_prefixed(unit);
  m::ParameterSets sets;
  for (auto nal : m::split_annex_b(unit)) {
    FUZZ_CHECK(nal.data() >= unit.data() && nal.data() + nal.size() <= unit.data() + unit.size());
    const uint8_t type = m::nal_type(nal);
    if (type == 7 || type == 8) m::note_parameter_set(sets, type == 7, nal);
  }
  rtc::H264Payloader payloader;
  for (int round = 0; round < 2; ++round) {
    auto payloads = payloader.payload(limit, unit);
    if (!payloads.ok()) continue;
    for (const auto& p : *payloads) FUZZ_CHECK(p.size() <= limit && !p.empty());
  }
  return 0;
}
