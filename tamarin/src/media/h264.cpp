/*
 * Tells which of two framings an H.264 byte stream uses, cuts start-code streams into NAL units,
 * and keeps the latest SPS and PPS, noting when one changes.
 */
#include "src/media/h264.h"

#include <algorithm>

namespace tamarin::media {

std::string_view framing_name(NalFraming f) {
  switch (f) {
    case NalFraming::AnnexB: return "AnnexB";
    case NalFraming::Avcc: return "Avcc";
    case NalFraming::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Walks 4-byte big-endian lengths and accepts only if they end exactly at the last byte: 00 00 00
// 02 AA BB passes, one byte more or less fails.
bool is_length_prefixed(Bytes b) {
  const size_t n = b.size();
  size_t pos = 0, units = 0;
  while (pos + 4 <= n) {
    const uint64_t len = (uint64_t(b[pos]) << 24) | (uint64_t(b[pos + 1]) << 16) | (uint64_t(b[pos + 2]) << 8) | b[pos + 3];
    if (len == 0) return false;
    // Compare before adding so a huge length cannot wrap around.
    if (len > n - pos - 4) return false;
    pos += 4 + static_cast<size_t>(len);
    ++units;
  }
  return pos == n && units >= 1;
}

NalFraming classify_framing(Bytes b) {
  if (b.size() < 5) return NalFraming::Unknown;
  // These four bytes are a start code but also a length of 1, so a complete walk wins: 00 00 00 01
  // 09 is Avcc.
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1)
    return is_length_prefixed(b) ? NalFraming::Avcc : NalFraming::AnnexB;
  const bool prefixed = is_length_prefixed(b);
  if (b[0] == 0 && b[1] == 0 && b[2] == 1 && !prefixed) return NalFraming::AnnexB;
  return prefixed ? NalFraming::Avcc : NalFraming::Unknown;
}

// Returns views into b, so its memory must outlive them. Bytes before the first start code are
// dropped.
std::vector<Bytes> split_annex_b(Bytes b) {
  const size_t n = b.size();
  struct Code {
    size_t at, len;
  };
  std::vector<Code> codes;
  size_t i = 0;
  while (i + 3 <= n) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      codes.push_back({i, 3});
      i += 3;
    } else if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && i + 4 <= n && b[i + 3] == 1) {
      codes.push_back({i, 4});
      i += 4;
    } else {
      ++i;
    }
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < codes.size(); ++k) {
    const size_t begin = codes[k].at + codes[k].len;
    const size_t end = k + 1 < codes.size() ? codes[k + 1].at : n;
    if (end > begin) units.push_back(b.subspan(begin, end - begin));
  }
  return units;
}

void note_parameter_set(ParameterSets& r, bool is_sps, Bytes unit) {
  auto& slot = is_sps ? r.sps : r.pps;
  if (slot) {
    // A repeat of the same bytes changes nothing, and a first set fills the slot without raising
    // changed.
    if (slot->size() == unit.size() && std::equal(unit.begin(), unit.end(), slot->begin())) return;
    r.changed = true;
  }
  slot.emplace(unit.begin(), unit.end());
}

}  // namespace tamarin::media
