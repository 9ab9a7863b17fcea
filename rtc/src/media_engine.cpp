/*
 * Keeps the registered codecs and RTP header extensions, turning down entries that clash, and
 * wraps SDP text as typed, parsed session descriptions. Registration order matters: feedback is
 * attached to codecs already in the list, and extension ids follow from the distinct URIs
 * registered so far. A rejected registration leaves the lists unchanged and returns an error. The
 * lists are used here without a lock.
 */
#include "rtc/peer_connection.h"

#include <set>

#include "base/text.h"

namespace rtc {
namespace {

std::string kind_prefix(MediaKind k) { return k == MediaKind::video ? "video/" : "audio/"; }

}  // namespace

const char* media_kind_name(MediaKind k) { return k == MediaKind::video ? "video" : "audio"; }

const char* connection_state_name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::unspecified:
      return "unspecified";
    case PeerConnectionState::new_:
      return "new";
    case PeerConnectionState::connecting:
      return "connecting";
    case PeerConnectionState::connected:
      return "connected";
    case PeerConnectionState::disconnected:
      return "disconnected";
    case PeerConnectionState::failed:
      return "failed";
    case PeerConnectionState::closed:
      return "closed";
  }
  return "unspecified";
}

// ---------------------------------------------------------------------------
// Media engine

base::Status MediaEngine::register_codec(CodecParameters codec, MediaKind kind) {
  const auto& mime = codec.capability.mime_type;
  // The length check turns down a bare "video/" with no codec name after it.
  if (!base::starts_with_ci(mime, kind_prefix(kind)) || mime.size() <= kind_prefix(kind).size())
    return base::Error("the codec " + mime + " is not a " + media_kind_name(kind) + " codec");
  // RTP carries the payload type in seven bits.
  if (codec.payload_type > 127) return base::Error("the payload type of " + mime + " is above 127");
  if (codec.capability.clock_rate == 0) return base::Error("the codec " + mime + " has no clock rate");
  // Payload types are unique across both kinds: 96 taken by an audio codec cannot be used for a
  // video one.
  for (const auto& [k, c] : codecs_)
    if (c.payload_type == codec.payload_type)
      return base::Error(base::format("the payload type %u is taken already", codec.payload_type));
  codecs_.emplace_back(kind, std::move(codec));
  return {};
}

// Reaches only codecs registered before this call, so register codecs first; repeating a call
// appends the same feedback again.
void MediaEngine::register_feedback(RtcpFeedback feedback, MediaKind kind) {
  for (auto& [k, c] : codecs_)
    if (k == kind) c.capability.rtcp_feedback.push_back(feedback);
}

base::Status MediaEngine::register_header_extension(std::string uri, MediaKind kind,
                                                    std::optional<Direction> direction) {
  if (uri.empty()) return base::Error("a header extension needs a URI");
  uint8_t id = 0;
  std::set<std::string> uris;
  for (const auto& e : extensions_) {
    if (e.uri == uri && e.kind == kind) return base::Error("the header extension " + uri + " is registered already");
    // The same URI registered for the other kind shares its id.
    if (e.uri == uri) id = e.id;
    uris.insert(e.uri);
  }
  // Zero means the URI is new. Ids run from 1 to 14, the range of one-byte header extensions; with
  // two distinct URIs stored, the next gets 3.
  if (id == 0) {
    if (uris.size() >= 14) return base::Error("no header extension id is left for " + uri);
    id = static_cast<uint8_t>(uris.size() + 1);
  }
  extensions_.push_back(HeaderExtensionRegistration{std::move(uri), kind, direction, id});
  return {};
}

std::vector<CodecParameters> MediaEngine::codecs(MediaKind kind) const {
  std::vector<CodecParameters> out;
  for (const auto& [k, c] : codecs_)
    if (k == kind) out.push_back(c);
  return out;
}

// ---------------------------------------------------------------------------
// Descriptions

base::Result<SessionDescription> SessionDescription::answer(std::string text) {
  // Parsing has to come before the text is moved into the description.
  BT_TRY(auto parsed, sdp::parse(text));
  SessionDescription d;
  d.type_ = SdpType::answer;
  d.sdp_ = std::move(text);
  d.parsed_ = std::make_shared<const sdp::Description>(std::move(parsed));
  return d;
}

base::Result<SessionDescription> SessionDescription::offer(std::string text) {
  BT_TRY(auto d, answer(std::move(text)));
  d.type_ = SdpType::offer;
  return d;
}

}  // namespace rtc
