/*
 * Tells length-prefixed H.264 from Annex B, cuts Annex B into NAL units and remembers parameter
 * sets. classify_framing relies on is_length_prefixed walking the entire buffer, since the first
 * bytes alone can fit both framings. The units from split_annex_b are views into the caller's
 * buffer and last only as long as it does, while note_parameter_set keeps copies.
 */
#include "tamarin/src/encode/h264.h"

#include <algorithm>
#include <cstring>

namespace tamarin::media {

std::string_view framing_name(NalFraming f) {
  switch (f) {
    case NalFraming::AnnexB:
      return "AnnexB";
    case NalFraming::Avcc:
      return "Avcc";
    case NalFraming::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

bool is_length_prefixed(Bytes b) {
  const size_t n = b.size();
  size_t pos = 0, units = 0;
  while (pos + 4 <= n) {
    const uint64_t len =
        (uint64_t(b[pos]) << 24) | (uint64_t(b[pos + 1]) << 16) | (uint64_t(b[pos + 2]) << 8) | b[pos + 3];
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
  // 00 00 00 01 is both a start code and a length of 1, so the full walk decides: 00 00 00 01 65
  // is Avcc, but with three more bytes it is AnnexB.
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1)
    return is_length_prefixed(b) ? NalFraming::Avcc : NalFraming::AnnexB;
  const bool prefixed = is_length_prefixed(b);
  if (b[0] == 0 && b[1] == 0 && b[2] == 1 && !prefixed) return NalFraming::AnnexB;
  return prefixed ? NalFraming::Avcc : NalFraming::Unknown;
}

std::vector<Bytes> split_annex_b(Bytes b) {
  std::vector<Bytes> units;
  split_annex_b(b, &units);
  return units;
}

void split_annex_b(Bytes b, std::vector<Bytes>* units) {
  units->clear();
  const size_t n = b.size();
  const uint8_t* p = b.data();
  // A unit runs from the end of one start code to the next code (or the end).
  bool open = false;
  size_t begin = 0;
  auto close_at = [&](size_t end) {
    if (open && end > begin) units->push_back(b.subspan(begin, end - begin));
  };
  size_t i = 0;
  while (i + 3 <= n) {
    // Every start code begins with a zero byte: skip to the next one.
    const void* z = std::memchr(p + i, 0, n - 2 - i);
    if (!z) break;
    i = size_t(static_cast<const uint8_t*>(z) - p);
    size_t len = 0;
    if (p[i + 1] == 0 && p[i + 2] == 1)
      len = 3;
    else if (p[i + 1] == 0 && p[i + 2] == 0 && i + 4 <= n && p[i + 3] == 1)
      len = 4;
    if (len == 0) {
      ++i;
      continue;
    }
    close_at(i);
    open = true;
    begin = i + len;
    i += len;
  }
  close_at(n);
}

void note_parameter_set(ParameterSets& r, bool is_sps, Bytes unit) {
  auto& slot = is_sps ? r.sps : r.pps;
  if (slot) {
    // An identical repeat returns early, so changed marks only real replacements.
    if (slot->size() == unit.size() && std::equal(unit.begin(), unit.end(), slot->begin())) return;
    r.changed = true;
  }
  slot.emplace(unit.begin(), unit.end());
}

}  // namespace tamarin::media
