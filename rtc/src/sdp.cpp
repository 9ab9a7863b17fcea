// The parser of outside session descriptions; the lookups and the writer are in sdp_write.cpp.
#include "rtc/sdp.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "base/text.h"

namespace rtc::sdp {
namespace {

// The blank-separated words of `s`; at most `limit` of them (the rest of the
// text is then not looked at), so a line of many words costs no more than the
// caller means to keep.
std::vector<std::string_view> words(std::string_view s, size_t limit) {
  // Callers that accept k words ask for k + 1, so that one word too many shows up in the size of
  // the result.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && out.size() < limit) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts the text only if all of it is a number that fits T. For "80x" the scan stops before the
// end, and 65536 read into 16 bits is out of range, so callers get the range check of their
// field's type for free.
template <class T>
bool parse_uint(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "name:value" split at the first colon; the whole text and "" without one.
std::pair<std::string_view, std::string_view> attribute(std::string_view a) {
  // Only the first colon splits, so a value may hold more of them: "extmap:3 urn:x" gives "extmap"
  // and "3 urn:x".
  auto colon = a.find(':');
  if (colon == std::string_view::npos) return {a, {}};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string line_error(size_t line, std::string_view what) {
  // The text is appended after formatting, so a percent sign in it is never read as a directive.
  return base::format("the description is not usable SDP: line %zu: ", line) + std::string(what);
}

}  // namespace

base::Result<Candidate> parse_candidate(std::string_view value) {
  // Checked before splitting, so the work is bounded. A text has no more words than characters, so
  // the word limit below cuts nothing off.
  if (value.size() > kMaxCandidateBytes)
    return base::Error(base::format("a candidate is longer than %zu characters", kMaxCandidateBytes));
  auto w = words(value, kMaxCandidateBytes);
  // Eight words are the least: the word "typ" must stand at index 6, with the type itself at index
  // 7.
  if (w.size() < 8 || w[6] != "typ")
    return base::Error("a candidate needs foundation, component, transport, priority, address, port and type");
  Candidate c;
  c.foundation = std::string(w[0]);
  if (!parse_uint(w[1], c.component) || c.component < 1 || c.component > 256)
    return base::Error("a candidate's component is not a number from 1 to 256");
  c.transport = std::string(w[2]);
  if (!parse_uint(w[3], c.priority)) return base::Error("a candidate's priority is not a 32-bit number");
  c.address = std::string(w[4]);
  if (!parse_uint(w[5], c.port)) return base::Error("a candidate's port is not a number from 0 to 65535");
  c.type = std::string(w[7]);
  // Whatever follows the type is kept as text and not interpreted. The words are rejoined with
  // single blanks, so runs of blanks and tabs collapse.
  for (size_t i = 8; i < w.size(); ++i) {
    if (!c.extra.empty()) c.extra += ' ';
    c.extra += std::string(w[i]);
  }
  return c;
}

namespace {

// Values given before the first media line. They are held back until the whole text is read and
// then fill in the sections that have none of their own; an empty string or no fingerprint means
// not given.
struct SessionDefaults {
  std::string ice_ufrag, ice_pwd, setup;
  std::optional<Fingerprint> fingerprint;
};

// What the parser keeps while it reads one media section.
struct SectionState {
  // An index and not a pointer, because the vector's entries move when it grows. The map spares a
  // search through the entries for each ssrc line.
  std::unordered_map<uint32_t, size_t> ssrc_index;  // ssrc -> its entry in Media::ssrcs
  size_t feedback_entries = 0;                      // over all the section's codecs
};

// ice-char: ALPHA / DIGIT / "+" / "/".
bool ice_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

base::Result<std::string> parse_ice_ufrag(std::string_view v) {
  // The length is tested too because ice_chars() is true of an empty text.
  if (v.size() < 4 || v.size() > 256 || !ice_chars(v))
    return base::Error("the ice-ufrag is not 4 to 256 ICE characters");
  return std::string(v);
}

base::Result<std::string> parse_ice_pwd(std::string_view v) {
  if (v.size() < 22 || v.size() > 256 || !ice_chars(v))
    return base::Error("the ice-pwd is not 22 to 256 ICE characters");
  return std::string(v);
}

base::Result<std::string> parse_setup(std::string_view v) {
  // Compared exactly, so a different letter case is refused.
  if (v != "actpass" && v != "active" && v != "passive" && v != "holdconn")
    return base::Error("the setup is not actpass, active, passive or holdconn");
  return std::string(v);
}

base::Result<Fingerprint> parse_fingerprint(std::string_view v) {
  // Room for a third word, so that trailing text is noticed and refused.
  auto w = words(v, 3);
  if (w.size() != 2) return base::Error("a fingerprint needs an algorithm and a digest");
  if (w[0].size() > 16) return base::Error("the fingerprint's hash name is longer than 16 characters");
  // 64 bytes are 128 digits and 63 colons, 191 characters in all. A longer text is refused before
  // anything is decoded.
  if (w[1].size() > 64 * 3 - 1) return base::Error("the fingerprint digest has no usable length");
  Fingerprint f;
  // Lowered so that "SHA-256" and "sha-256" compare equal later.
  f.algorithm = base::to_lower_ascii(w[0]);
  std::string_view hex = w[1];
  size_t i = 0;
  while (i < hex.size()) {
    // Each pass takes two digits and, if text remains, the colon after them. "AB:C" fails here,
    // since one digit is left over.
    if (i + 2 > hex.size()) return base::Error("the fingerprint digest is not colon-separated hexadecimal");
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Error("the fingerprint digest is not colon-separated hexadecimal");
    // "4A" gives 4 * 16 + 10 = 74.
    f.digest.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
    if (i < hex.size()) {
      // Refuses both "ABCD", which has no colon between its bytes, and "AB:", where nothing
      // follows the colon.
      if (hex[i] != ':' || i + 1 == hex.size())
        return base::Error("the fingerprint digest is not colon-separated hexadecimal");
      ++i;
    }
  }
  if (f.digest.empty() || f.digest.size() > 64) return base::Error("the fingerprint digest has no usable length");
  return f;
}

// Finds the section's codec with this payload type, or adds one that has only the type set when
// `create` is true. Null means a type outside 0 to 127, or no such codec when none may be added.
// The pointer goes into m.codecs, so it holds only until the next codec is added.
Codec* codec_for(Media& m, std::string_view pt_text, bool create) {
  uint8_t pt = 0;
  unsigned v = 0;
  // Read into a wider type first, so that 200 or 300 is refused by the comparison and not cut to 8
  // bits.
  if (!parse_uint(pt_text, v) || v > 127) return nullptr;
  pt = static_cast<uint8_t>(v);
  for (auto& c : m.codecs)
    if (c.payload_type == pt) return &c;
  if (!create) return nullptr;
  Codec c;
  c.payload_type = pt;
  m.codecs.push_back(c);
  return &m.codecs.back();
}

// One attribute line "a=..." of a media section.
base::Status media_attribute(Media& m, SectionState& state, std::string_view a, size_t n) {
  // One attribute is handled per call, chosen by name. Single-valued ones overwrite what an
  // earlier line set, while candidates, extmaps, feedback and ssrcs collect up to their limits or
  // merge. The first bad value returns an error that carries the line number.
  auto [name, value] = attribute(a);
  if (name == "mid") {
    if (value.empty()) return base::Error(line_error(n, "the mid is empty"));
    m.mid = std::string(value);
  } else if (auto dir = direction_from_name(name); dir && value.empty()) {
    // A direction is a bare name such as "sendonly". With a value behind it the chain goes on, and
    // the line ends up skipped.
    m.direction = *dir;
  } else if (name == "ice-ufrag") {
    auto v = parse_ice_ufrag(value);
    if (!v) return base::Error(line_error(n, v.error().message));
    m.ice_ufrag = std::move(v).value();
  } else if (name == "ice-pwd") {
    auto v = parse_ice_pwd(value);
    if (!v) return base::Error(line_error(n, v.error().message));
    m.ice_pwd = std::move(v).value();
  } else if (name == "fingerprint") {
    auto f = parse_fingerprint(value);
    if (!f) return base::Error(line_error(n, f.error().message));
    m.fingerprint = std::move(f).value();
  } else if (name == "setup") {
    auto v = parse_setup(value);
    if (!v) return base::Error(line_error(n, v.error().message));
    m.setup = std::move(v).value();
  } else if (name == "rtcp-mux") {
    m.rtcp_mux = true;
  } else if (name == "rtcp-rsize") {
    m.rtcp_rsize = true;
  } else if (name == "end-of-candidates") {
    m.end_of_candidates = true;
  } else if (name == "candidate") {
    // Tested before parsing, so a candidate over the limit costs no more work.
    if (m.candidates.size() >= kMaxCandidatesPerSection)
      return base::Error(
          line_error(n, base::format("a media section has more than %zu candidates", kMaxCandidatesPerSection)));
    auto c = parse_candidate(value);
    if (!c) return base::Error(line_error(n, c.error().message));
    m.candidates.push_back(std::move(c).value());
  } else if (name == "msid") {
    m.msid = std::string(value);
  } else if (name == "rtpmap") {
    auto w = words(value, 3);
    if (w.size() != 2) return base::Error(line_error(n, "an rtpmap needs a payload type and an encoding"));
    // Lines for one payload type share an entry in any order: an fmtp or rtcp-fb may have created
    // it before its rtpmap names it.
    Codec* c = codec_for(m, w[0], true);
    if (!c) return base::Error(line_error(n, "the rtpmap's payload type is not a number from 0 to 127"));
    // "opus/48000/2" gives three parts and "VP8/90000" two; in the second case the channel count
    // is left as it was.
    auto parts = base::split(w[1], '/');
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty())
      return base::Error(line_error(n, "an rtpmap encoding is name/rate[/channels]"));
    c->name = std::string(parts[0]);
    if (!parse_uint(parts[1], c->clock_rate) || c->clock_rate == 0)
      return base::Error(line_error(n, "the rtpmap's clock rate is not a positive number"));
    if (parts.size() == 3 && !parse_uint(parts[2], c->channels))
      return base::Error(line_error(n, "the rtpmap's channel count is not a number"));
  } else if (name == "fmtp") {
    // Split at the first blank only, because the parameters may contain blanks themselves.
    auto space = value.find(' ');
    if (space == std::string_view::npos)
      return base::Error(line_error(n, "an fmtp needs a payload type and parameters"));
    Codec* c = codec_for(m, value.substr(0, space), true);
    if (!c) return base::Error(line_error(n, "the fmtp's payload type is not a number from 0 to 127"));
    c->fmtp = std::string(base::trim(value.substr(space + 1)));
  } else if (name == "rtcp-fb") {
    // "96 nack pli" gives the type "nack" with the parameter "pli"; without a third word the
    // parameter is empty.
    auto w = words(value, 3);
    if (w.size() < 2) return base::Error(line_error(n, "an rtcp-fb needs a payload type and a type"));
    if (w[1].size() > kMaxFeedbackNameBytes || (w.size() > 2 && w[2].size() > kMaxFeedbackNameBytes))
      return base::Error(line_error(
          n, base::format("an rtcp-fb type or parameter is longer than %zu characters", kMaxFeedbackNameBytes)));
    Feedback fb{std::string(w[1]), w.size() > 2 ? std::string(w[2]) : std::string()};
    // Each codec keeps an entry once, and only so many: "*" lines repeated
    // through a long description would otherwise multiply by the codecs.
    auto add = [&](Codec& c) -> base::Status {
      // Tested before the limits, so repeating an entry succeeds even when the codec or the
      // section is full.
      if (std::find(c.feedback.begin(), c.feedback.end(), fb) != c.feedback.end()) return {};
      if (c.feedback.size() >= kMaxFeedbackPerCodec)
        return base::Error(
            line_error(n, base::format("a codec has more than %zu rtcp-fb entries", kMaxFeedbackPerCodec)));
      if (state.feedback_entries >= kMaxFeedbackPerSection)
        return base::Error(
            line_error(n, base::format("a media section has more than %zu rtcp-fb entries", kMaxFeedbackPerSection)));
      // Counts entries and not lines: one "*" line over 10 codecs can add 10.
      ++state.feedback_entries;
      c.feedback.push_back(fb);
      return {};
    };
    if (w[0] == "*") {
      // Reaches the codecs known at this point, so the position of the line among the others
      // matters. An error stops the loop at the first codec that is full.
      for (auto& c : m.codecs) BT_TRY_VOID(add(c));
    } else {
      Codec* c = codec_for(m, w[0], true);
      if (!c) return base::Error(line_error(n, "the rtcp-fb's payload type is not a number from 0 to 127"));
      BT_TRY_VOID(add(*c));
    }
  } else if (name == "extmap") {
    if (m.extmaps.size() >= kMaxExtmapsPerSection)
      return base::Error(
          line_error(n, base::format("a media section has more than %zu extmaps", kMaxExtmapsPerSection)));
    // Text after the URI is not looked at.
    auto w = words(value, 2);
    if (w.size() < 2) return base::Error(line_error(n, "an extmap needs an id and a URI"));
    Extmap e;
    // "3/recvonly" is split into the id 3 and a direction. Without a slash the position is npos
    // and substr takes the whole word.
    auto slash = w[0].find('/');
    std::string_view id = w[0].substr(0, slash);
    if (!parse_uint(id, e.id) || e.id < 1 || e.id > 255)
      return base::Error(line_error(n, "the extmap id is not a number from 1 to 255"));
    if (slash != std::string_view::npos) {
      auto dir = direction_from_name(w[0].substr(slash + 1));
      if (!dir) return base::Error(line_error(n, "the extmap direction is not a direction"));
      e.direction = dir;
    }
    e.uri = std::string(w[1]);
    m.extmaps.push_back(std::move(e));
  } else if (name == "ssrc") {
    // One source may have several lines, each with one attribute; they are merged into a single
    // entry. A line with nothing but the number still creates that entry.
    auto space = value.find(' ');
    std::string_view id = value.substr(0, space);
    uint32_t ssrc = 0;
    if (!parse_uint(id, ssrc)) return base::Error(line_error(n, "the ssrc is not a 32-bit number"));
    // Offers the index that the next entry would get. It is stored only for a new ssrc, and the
    // entry is then pushed at once, so the map and the vector stay in step.
    auto [slot, added] = state.ssrc_index.try_emplace(ssrc, m.ssrcs.size());
    if (added) m.ssrcs.push_back(Ssrc{ssrc, {}, {}});
    Ssrc* entry = &m.ssrcs[slot->second];
    if (space != std::string_view::npos) {
      // Splitting at the colon keeps blanks in the value, so an msid of two words stays whole.
      auto [an, av] = attribute(value.substr(space + 1));
      if (an == "cname") entry->cname = std::string(av);
      if (an == "msid") entry->msid = std::string(av);
    }
  }
  // Attributes this connection does not use are skipped.
  return {};
}

}  // namespace

// Walks the text line by line. Lines before the first m= describe the session, later attributes go
// to the latest section, and the session's defaults are filled in at the end. The first error ends
// the parse, so a caller gets a complete description or none.
base::Result<Description> parse(std::string_view text) {
  if (text.empty()) return base::Error("the description is not SDP: it is empty");
  if (text.size() > kMaxDescriptionBytes)
    return base::Error(base::format("the description is not SDP: it is longer than %zu bytes", kMaxDescriptionBytes));
  Description d;
  SessionDefaults defaults;
  SectionState section;
  // Null until the first media line. It points into d.media, which may move when a section is
  // added, so it is set again after each push.
  Media* current = nullptr;
  size_t pos = 0, n = 0;
  bool seen_version = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line feed is taken as it stands.
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Blank lines count too, so that the number in an error matches the text; the first line is 1.
    ++n;
    // Lines may end in CR LF or in LF alone.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) continue;
    // The size is tested first because raw[1] is read next. Before v=0 has been seen the text is
    // called "not SDP", after it "not usable SDP", which separates foreign text from a broken
    // description.
    if (raw.size() < 2 || raw[1] != '=' || raw[0] < 'a' || raw[0] > 'z') {
      if (!seen_version) return base::Error("the description is not SDP: it does not begin with v=0");
      return base::Error(line_error(n, "it is not of the form x=value"));
    }
    char type = raw[0];
    std::string_view value = raw.substr(2);
    if (!seen_version) {
      if (type != 'v' || value != "0") return base::Error("the description is not SDP: it does not begin with v=0");
      seen_version = true;
      continue;
    }
    switch (type) {
      case 'o': {
        // The origin belongs to the session, so an o= line after a media line is ignored.
        if (current) break;
        auto w = words(value, 7);
        if (w.size() != 6) return base::Error(line_error(n, "the origin needs six fields"));
        if (!parse_uint(w[1], d.session_id) || !parse_uint(w[2], d.session_version))
          return base::Error(line_error(n, "the origin's session id and version must be numbers"));
        break;
      }
      case 'm': {
        if (d.media.size() >= kMaxMediaSections)
          return base::Error(
              line_error(n, base::format("the description has more than %zu media sections", kMaxMediaSections)));
        // Kind, port and protocol, the formats allowed, and one more word that reveals a list
        // which is too long.
        auto w = words(value, 3 + kMaxFormatsPerSection + 1);
        if (w.size() < 3) return base::Error(line_error(n, "a media line needs a kind, a port and a protocol"));
        if (w.size() > 3 + kMaxFormatsPerSection)
          return base::Error(
              line_error(n, base::format("a media line lists more than %zu formats", kMaxFormatsPerSection)));
        Media m;
        m.kind = std::string(w[0]);
        // The port may carry a count, as in "5000/2"; only the 5000 is used.
        std::string_view port = w[1].substr(0, w[1].find('/'));
        if (!parse_uint(port, m.port))
          return base::Error(line_error(n, "the media port is not a number from 0 to 65535"));
        m.protocol = std::string(w[2]);
        for (size_t i = 3; i < w.size(); ++i) m.formats.emplace_back(w[i]);
        d.media.push_back(std::move(m));
        current = &d.media.back();
        // Starts afresh, because the indices in it refer to the previous section's ssrcs and the
        // feedback limit is counted per section.
        section = SectionState{};
        break;
      }
      case 'a': {
        if (current) {
          BT_TRY_VOID(media_attribute(*current, section, value, n));
          break;
        }
        auto [name, av] = attribute(value);
        if (name == "group") {
          // The group's kind, the mids allowed and one word more to detect an excess. The limit
          // holds for every kind of group, though only BUNDLE is kept.
          auto w = words(av, 2 + kMaxMediaSections);
          if (w.size() > 1 + kMaxMediaSections)
            return base::Error(line_error(n, base::format("a group names more than %zu mids", kMaxMediaSections)));
          if (!w.empty() && w[0] == "BUNDLE") {
            // A later BUNDLE line replaces the earlier one instead of adding to it.
            d.bundle.clear();
            for (size_t i = 1; i < w.size(); ++i) d.bundle.emplace_back(w[i]);
          }
        } else if (name == "msid-semantic") {
          d.msid_semantic = std::string(base::trim(av));
        } else if (name == "ice-ufrag") {
          auto v = parse_ice_ufrag(av);
          if (!v) return base::Error(line_error(n, v.error().message));
          // Checked at once, so a bad session value fails with its own line number even if every
          // section has its own.
          defaults.ice_ufrag = std::move(v).value();
        } else if (name == "ice-pwd") {
          auto v = parse_ice_pwd(av);
          if (!v) return base::Error(line_error(n, v.error().message));
          defaults.ice_pwd = std::move(v).value();
        } else if (name == "setup") {
          auto v = parse_setup(av);
          if (!v) return base::Error(line_error(n, v.error().message));
          defaults.setup = std::move(v).value();
        } else if (name == "fingerprint") {
          auto f = parse_fingerprint(av);
          if (!f) return base::Error(line_error(n, f.error().message));
          defaults.fingerprint = std::move(f).value();
        }
        break;
      }
      default:
        break;  // c=, b=, s=, t= and the rest carry nothing this connection uses
    }
  }
  // Reached when the text holds nothing but blank lines.
  if (!seen_version) return base::Error("the description is not SDP: it does not begin with v=0");
  if (d.media.empty()) return base::Error("the description is not usable SDP: it has no media section");
  // A section's own value wins, and each field is filled separately. If the session gave none
  // either, the field stays empty and this is not an error here.
  for (auto& m : d.media) {
    if (m.ice_ufrag.empty()) m.ice_ufrag = defaults.ice_ufrag;
    if (m.ice_pwd.empty()) m.ice_pwd = defaults.ice_pwd;
    if (m.setup.empty()) m.setup = defaults.setup;
    if (!m.fingerprint) m.fingerprint = defaults.fingerprint;
  }
  return d;
}

}  // namespace rtc::sdp
