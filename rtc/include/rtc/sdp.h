#pragma once
// Session descriptions: the subset of SDP a media-only WebRTC connection speaks
// (BUNDLE, rtcp-mux, ICE credentials and candidates, DTLS fingerprint and role,
// mids, msid, SSRCs with their cname, codecs with rtcp-fb and fmtp, header
// extensions, directions). The writer emits the lines in a fixed order; the parser
// takes outside text: it reads only what it was given and refuses anything that is
// not SDP, or that it cannot read, with a sentence naming the line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rtc::sdp {

enum class Direction { sendrecv, sendonly, recvonly, inactive };
std::string_view direction_name(Direction d);
std::optional<Direction> direction_from_name(std::string_view s);

struct Feedback {
  std::string type;       // "nack", "transport-cc", "ccm"
  std::string parameter;  // "", "pli", "fir"
  bool operator==(const Feedback&) const = default;
};

struct Codec {
  uint8_t payload_type = 0;
  std::string name;  // encoding name as written ("H264", "opus")
  uint32_t clock_rate = 0;
  uint16_t channels = 0;  // 0: none written
  std::string fmtp;       // format parameters, empty: no fmtp line
  std::vector<Feedback> feedback;
  bool operator==(const Codec&) const = default;
};

struct Extmap {
  int id = 0;
  std::string uri;
  std::optional<Direction> direction;
  bool operator==(const Extmap&) const = default;
};

struct Candidate {
  std::string foundation;
  int component = 1;
  std::string transport = "udp";  // as written ("udp", "UDP", "tcp")
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type = "host";  // host, srflx, prflx, relay
  std::string extra;          // anything after the type, kept as written
  bool operator==(const Candidate&) const = default;
};
std::string candidate_value(const Candidate& c);  // without "a=candidate:"
base::Result<Candidate> parse_candidate(std::string_view value);

struct Fingerprint {
  std::string algorithm;        // lower case ("sha-256")
  std::vector<uint8_t> digest;  // raw bytes
  bool operator==(const Fingerprint&) const = default;
};
std::string fingerprint_text(const std::vector<uint8_t>& digest);  // "AB:CD:..."

struct Ssrc {
  uint32_t ssrc = 0;
  std::string cname;
  std::string msid;  // "stream track", empty: no msid attribute
  bool operator==(const Ssrc&) const = default;
};

struct Media {
  std::string kind;  // "audio", "video", or what the text said
  uint16_t port = 9;
  std::string protocol = "UDP/TLS/RTP/SAVPF";
  std::vector<std::string> formats;  // the m= line's format list as written
  std::optional<std::string> mid;
  Direction direction = Direction::sendrecv;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::optional<Fingerprint> fingerprint;
  std::string setup;  // "actpass", "active", "passive", "" when absent
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::vector<Codec> codecs;
  std::vector<Extmap> extmaps;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
  std::string msid;  // "stream track", empty: none
  std::vector<Ssrc> ssrcs;

  const Codec* find_codec(uint8_t payload_type) const;
  // A rejected section has port 0.
  bool rejected() const { return port == 0; }
};

struct Description {
  uint64_t session_id = 0;
  uint64_t session_version = 2;
  std::vector<std::string> bundle;  // mids of the BUNDLE group, empty: none
  std::string msid_semantic;        // "WMS *" etc., empty: none
  std::vector<Media> media;

  // The section with this mid, or null.
  const Media* find_media(std::string_view mid) const;
};

// What the parser accepts. Together these keep the memory a description takes
// to a small multiple of its text, whatever the far end writes.
inline constexpr size_t kMaxDescriptionBytes = 256 * 1024;
// Media sections (the connection offers three; an answer has as many).
inline constexpr size_t kMaxMediaSections = 16;
// Formats on one m= line (payload types are 0 to 127).
inline constexpr size_t kMaxFormatsPerSection = 128;
// Distinct rtcp-fb entries one codec may carry (a browser writes five or six),
// and the length of an entry's type and parameter.
inline constexpr size_t kMaxFeedbackPerCodec = 32;
inline constexpr size_t kMaxFeedbackNameBytes = 32;
// All the rtcp-fb entries of one section ("a=rtcp-fb:*" gives one to every codec).
inline constexpr size_t kMaxFeedbackPerSection = 256;
// Candidates and header extensions of one section, and one candidate's length.
inline constexpr size_t kMaxCandidatesPerSection = 128;
inline constexpr size_t kMaxCandidateBytes = 512;
inline constexpr size_t kMaxExtmapsPerSection = 64;

std::string write(const Description& d);

// Parses outside text. ICE credentials are refused unless of the lengths ICE
// allows (ufrag 4 to 256 ICE characters, password 22 to 256), setup unless one
// of its four words, a fingerprint unless one hash; session-level credentials,
// fingerprint and setup are copied into every section that has none of its own.
base::Result<Description> parse(std::string_view text);

}  // namespace rtc::sdp
