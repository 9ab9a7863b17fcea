// The description's lookups and its writer; the parser is in sdp.cpp.
#include "rtc/sdp.h"

#include "base/text.h"

namespace rtc::sdp {

// A value outside the four enumerators falls out of the switch and is written as "sendrecv", which
// is also SDP's default direction.
std::string_view direction_name(Direction d) {
  switch (d) {
    case Direction::sendrecv:
      return "sendrecv";
    case Direction::sendonly:
      return "sendonly";
    case Direction::recvonly:
      return "recvonly";
    case Direction::inactive:
      return "inactive";
  }
  return "sendrecv";
}

std::optional<Direction> direction_from_name(std::string_view s) {
  if (s == "sendrecv") return Direction::sendrecv;
  if (s == "sendonly") return Direction::sendonly;
  if (s == "recvonly") return Direction::recvonly;
  if (s == "inactive") return Direction::inactive;
  return std::nullopt;
}

// Uppercase hex with a colon between bytes, the form SDP gives fingerprints: {0x0A, 0xFF} becomes
// "0A:FF". An empty digest gives empty text.
std::string fingerprint_text(const std::vector<uint8_t>& digest) {
  std::string out;
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += base::format("%02X", digest[i]);
  }
  return out;
}

// Only the value: write() puts "a=candidate:" before it. `extra` follows unaltered after one
// space, and an empty one leaves no trailing space.
std::string candidate_value(const Candidate& c) {
  std::string out = c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
                    std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " + c.type;
  if (!c.extra.empty()) out += " " + c.extra;
  return out;
}

// The first match wins. The pointer goes into `codecs`, so it lasts only until that vector changes
// or the Media is gone; null means no such payload type.
const Codec* Media::find_codec(uint8_t payload_type) const {
  for (const auto& c : codecs)
    if (c.payload_type == payload_type) return &c;
  return nullptr;
}

// A section without a mid never matches, not even when an empty `mid` is asked for. The pointer
// goes into `media`, with the same limits on its life as in find_codec.
const Media* Description::find_media(std::string_view mid) const {
  for (const auto& m : media)
    if (m.mid && *m.mid == mid) return &m;
  return nullptr;
}

// Session lines come first, then the sections in the order of `d.media`. SDP gives an attribute to
// the m= line above it, so nothing of a section may be written before its m= line.
std::string write(const Description& d) {
  std::string s;
  auto line = [&s](std::string_view l) {
    s.append(l);
    s.append("\r\n");
  };
  line("v=0");
  line("o=- " + std::to_string(d.session_id) + " " + std::to_string(d.session_version) + " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  if (!d.bundle.empty()) {
    std::string g = "a=group:BUNDLE";
    for (const auto& mid : d.bundle) g += " " + mid;
    line(g);
  }
  if (!d.msid_semantic.empty()) line("a=msid-semantic:" + d.msid_semantic);
  for (const auto& m : d.media) {
    std::string mline = "m=" + m.kind + " " + std::to_string(m.port) + " " + m.protocol;
    // Given `formats` replace the codecs' payload types here, so a section without codecs can
    // still name its formats. The rtpmap lines below come from `codecs` either way.
    if (m.formats.empty()) {
      for (const auto& c : m.codecs) mline += " " + std::to_string(c.payload_type);
    } else {
      for (const auto& f : m.formats) mline += " " + f;
    }
    line(mline);
    line("c=IN IP4 0.0.0.0");
    for (const auto& c : m.candidates) line("a=candidate:" + candidate_value(c));
    if (m.end_of_candidates) line("a=end-of-candidates");
    if (!m.ice_ufrag.empty()) line("a=ice-ufrag:" + m.ice_ufrag);
    if (!m.ice_pwd.empty()) line("a=ice-pwd:" + m.ice_pwd);
    if (m.fingerprint)
      line("a=fingerprint:" + m.fingerprint->algorithm + " " + fingerprint_text(m.fingerprint->digest));
    if (!m.setup.empty()) line("a=setup:" + m.setup);
    if (m.mid) line("a=mid:" + *m.mid);
    for (const auto& e : m.extmaps) {
      std::string l = "a=extmap:" + std::to_string(e.id);
      if (e.direction) l += "/" + std::string(direction_name(*e.direction));
      line(l + " " + e.uri);
    }
    line("a=" + std::string(direction_name(m.direction)));
    if (!m.msid.empty()) line("a=msid:" + m.msid);
    if (m.rtcp_mux) line("a=rtcp-mux");
    if (m.rtcp_rsize) line("a=rtcp-rsize");
    for (const auto& c : m.codecs) {
      std::string r = "a=rtpmap:" + std::to_string(c.payload_type) + " " + c.name + "/" + std::to_string(c.clock_rate);
      // Zero channels means none stated: a clock rate of 48000 with 2 channels ends in "/48000/2",
      // with 0 in "/48000".
      if (c.channels) r += "/" + std::to_string(c.channels);
      line(r);
      for (const auto& fb : c.feedback) {
        std::string f = "a=rtcp-fb:" + std::to_string(c.payload_type) + " " + fb.type;
        if (!fb.parameter.empty()) f += " " + fb.parameter;
        line(f);
      }
      if (!c.fmtp.empty()) line("a=fmtp:" + std::to_string(c.payload_type) + " " + c.fmtp);
    }
    for (const auto& ss : m.ssrcs) {
      if (!ss.cname.empty()) line("a=ssrc:" + std::to_string(ss.ssrc) + " cname:" + ss.cname);
      if (!ss.msid.empty()) line("a=ssrc:" + std::to_string(ss.ssrc) + " msid:" + ss.msid);
    }
  }
  return s;
}

}  // namespace rtc::sdp
