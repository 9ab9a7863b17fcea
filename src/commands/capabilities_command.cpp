/*
 * Reports which stream modes and codecs can be offered, and renders the report as JSON.
 * desktop_get_capabilities calls build_capabilities, which gets the hardware encoder counts first
 * because both the mode rows and the codec rows draw on them, and to_json then walks the result.
 * The counts are cached in the AppState for later calls, while the rows are built anew each time.
 * Verdicts have three values, so that what was not measured reads as unknown and not as no.
 */
#include "commands/capabilities_command.h"

#include "commands/sources_command.h"
#include "config/app_config.h"
#include "tamarin/devices.h"
#include "tamarin/media/encoder_counts.h"

namespace commands {

using base::json::Ordered;

namespace {

// The WebRTC stack the publisher is built on, with its version (it ships with
// this program, so it carries the program's version).
std::string rtc_stack() { return "brighttarn-rtc " + std::string(config::kVersion); }

// Yields yes or no but not unknown, so a listing that failed, and therefore counted 0, reads as
// no.
Verdict from_count(uint64_t n) { return n > 0 ? Verdict::yes : Verdict::no; }

// Compares size and rate but not the family of m: a mode listed under another family still matches
// when a production row has the same three numbers.
bool on_production_ladder(const std::vector<tamarin::ModeSpec>& table, const tamarin::ModeSpec& m) {
  for (const auto& row : table)
    if (row.family == tamarin::ModeFamily::production && row.width == m.width && row.height == m.height &&
        row.fps == m.fps)
      return true;
  return false;
}

// Nothing is probed here: the time and the note are constants. The two chained assignments
// together set all twelve verdicts, which mode_rows needs for an eligible mode.
Evidence ladder_evidence() {
  Evidence e;
  e.source_capable = e.capture_sustains = e.encoder_enumerated = e.encoder_accepts_format = e.synthetic_encode =
      Verdict::yes;
  e.transport_codec_supported = e.network_capacity = e.receiver_decodes = e.receiver_renders =
      e.receiver_display_benefits = e.modelled_in_tests = e.validated_on_hardware = Verdict::yes;
  e.encode_p95_ms = kLadderEncodeP95Ms;
  e.notes = {std::string(kLadderNote)};
  return e;
}

// Only the encoder count is known here. As the other verdicts stay unknown, such a mode cannot
// become production eligible, however many encoders there are.
Evidence unprobed_evidence(uint64_t h264_hardware) {
  Evidence e;  // every verdict unknown, no encode time
  e.encoder_enumerated = from_count(h264_hardware);
  e.notes = {std::string(kNotProbedNote)};
  return e;
}

Ordered texts(const std::vector<std::string>& v) {
  Ordered a = Ordered::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

std::string_view verdict_word(Verdict v) {
  switch (v) {
    case Verdict::yes:
      return "yes";
    case Verdict::no:
      return "no";
    case Verdict::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

// Gives mode_rows one list to test. A verdict added to Evidence but not to this list would have no
// say in eligibility.
std::array<Verdict, 12> Evidence::verdicts() const {
  return {source_capable,   capture_sustains,          encoder_enumerated, encoder_accepts_format,
          synthetic_encode, transport_codec_supported, network_capacity,   receiver_decodes,
          receiver_renders, receiver_display_benefits, modelled_in_tests,  validated_on_hardware};
}

// ---- counts ----

EncoderCounts count_encoders(platform::mft::Api& api) {
  EncoderCounts c;
  using tamarin::media::CountedCodec;
  // A failed listing counts no encoder.
  auto count = [&](CountedCodec codec) {
    auto n = tamarin::media::count_hardware_encoders(api, codec);
    return n.ok() ? n.value : 0;
  };
  c.h264 = count(CountedCodec::h264);
  c.hevc = count(CountedCodec::hevc);
  c.av1 = count(CountedCodec::av1);
  return c;
}

// Looks in the cache, counts without holding the lock, then locks again to store, so a slow
// listing does not block other users of the cache. The price is that two early calls may both
// count.
EncoderCounts encoder_counts(AppState& state) {
  {
    auto cache = state.capabilities_cache.lock();
    // A poisoned cache is neither read here nor written below, so each call then counts afresh.
    if (!cache.poisoned() && cache->has_value()) return **cache;
  }  // never held while the encoders are listed

  tamarin::start_media_foundation();
  EncoderCounts counts;
  // With no function set, or no API returned, the counts stay zero, and those zeros are cached
  // like any others.
  if (auto api = state.services.encoder_api ? state.services.encoder_api() : nullptr) counts = count_encoders(*api);

  auto cache = state.capabilities_cache.lock();
  // A call that counted at the same time may have stored first; the first
  // stored counts stay for the rest of the run.
  if (!cache.poisoned() && !cache->has_value()) *cache = counts;
  // Returns this call's own counts, even when another call stored its counts first.
  return counts;
}

// ---- rows ----

Verdict encode_time_check(std::optional<double> encode_p95_ms, uint32_t fps) {
  // No measurement is neither a pass nor a failure; since mode_rows asks for yes, it still rules
  // the mode out.
  if (!encode_p95_ms) return Verdict::unknown;
  // The budget is 60 percent of one frame's time: about 10 ms at 60 fps and 20 ms at 30 fps, so 12
  // ms passes at 30 but not at 60. A rate of 0 is treated as 1 to avoid dividing by zero.
  const double budget = 0.6 * (1000.0 / static_cast<double>(fps == 0 ? 1 : fps));
  return *encode_p95_ms < budget ? Verdict::yes : Verdict::no;
}

// For example, 1920, 1080 and 60 give 1920x1080@60.
std::string mode_label(uint32_t width, uint32_t height, uint32_t fps) {
  return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(fps);
}

std::vector<ModeRow> mode_rows(const std::vector<tamarin::ModeSpec>& table, uint64_t h264_hardware) {
  std::vector<ModeRow> rows;
  rows.reserve(table.size());
  for (const auto& m : table) {
    ModeRow r;
    r.mode = Mode{m.width, m.height, m.fps};
    r.label = mode_label(m.width, m.height, m.fps);
    r.family = m.family;
    // The table is both the input and the reference, so each production row finds itself. The
    // encoder count enters only the unprobed evidence; ladder rows do not change with it.
    r.evidence = on_production_ladder(table, m) ? ladder_evidence() : unprobed_evidence(h264_hardware);
    // Eligible means an encode time within budget at this mode's own rate and yes from all twelve
    // verdicts; a single unknown is enough to refuse.
    bool eligible = encode_time_check(r.evidence.encode_p95_ms, m.fps) == Verdict::yes;
    for (Verdict v : r.evidence.verdicts()) eligible = eligible && v == Verdict::yes;
    r.production_eligible = eligible;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<CodecCapability> codec_rows(const EncoderCounts& counts) {
  // Sized up front, because the references taken below would dangle if the vector grew and moved
  // its elements.
  std::vector<CodecCapability> rows(3);

  auto& h264 = rows[0];
  h264.codec = "H264";
  // Only hardware encoders are counted, so both fields come from the same number. The remaining
  // fields of the rows are fixed statements that do not depend on the machine.
  h264.encoder_available = h264.hardware_encode = from_count(counts.h264);
  h264.receiver_decode = Verdict::yes;
  h264.hardware_decode = Verdict::unknown;
  h264.transport_supported = h264.sfu_supported = h264.negotiated = Verdict::yes;
  h264.max_dimensions = std::array<uint32_t, 2>{1920, 1080};
  h264.max_fps = 60;
  h264.notes = {"the production codec: Constrained Baseline, packetization-mode=1",
                "receiver hardware decode is reported per viewer by the receiver telemetry, not assumed",
                "max is the proven Q4 rung, not the encoder's limit"};

  auto& hevc = rows[1];
  hevc.codec = "HEVC";
  hevc.encoder_available = hevc.hardware_encode = from_count(counts.hevc);
  hevc.receiver_decode = hevc.hardware_decode = Verdict::unknown;
  // Stays no even when the count above finds encoders: an encoder on the machine does not help
  // while the publisher cannot send the codec.
  hevc.transport_supported = Verdict::no;
  hevc.sfu_supported = Verdict::unknown;
  hevc.negotiated = Verdict::no;
  hevc.notes = {rtc_stack() + " has no H.265 payloader; the publisher does not register the codec",
                "no encoder path of the engine asks Media Foundation for HEVC; the encoders are only counted here",
                "browser WebRTC HEVC decode is not uniform; nothing here has measured it"};

  // Maximum size and rate are left unset here, as for HEVC, since only the H264 row has a proven
  // limit to state.
  auto& av1 = rows[2];
  av1.codec = "AV1";
  av1.encoder_available = av1.hardware_encode = from_count(counts.av1);
  av1.receiver_decode = av1.hardware_decode = Verdict::unknown;
  av1.transport_supported = Verdict::no;
  av1.sfu_supported = Verdict::unknown;
  av1.negotiated = Verdict::no;
  av1.notes = {rtc_stack() + " has no AV1 payloader; the publisher does not register the codec",
               "no encoder path of the engine asks Media Foundation for AV1; the encoders are only counted here"};
  return rows;
}

Capabilities build_capabilities(AppState& state) {
  Capabilities c;
  c.encoder_inventory = encoder_counts(state);
  // Both builders get the counts stored in the report, so the rows cannot disagree with the
  // inventory shown beside them.
  c.modes = mode_rows(tamarin::stream_modes(), c.encoder_inventory.h264);
  c.codecs = codec_rows(c.encoder_inventory);
  c.note = std::string(kCapabilitiesNote);
  return c;
}

// ---- JSON ----

Ordered to_json(Verdict v) { return std::string(verdict_word(v)); }

Ordered to_json(const Evidence& e) {
  Ordered o = Ordered::object();
  o["sourceCapable"] = to_json(e.source_capable);
  o["captureSustains"] = to_json(e.capture_sustains);
  o["encoderEnumerated"] = to_json(e.encoder_enumerated);
  o["encoderAcceptsFormat"] = to_json(e.encoder_accepts_format);
  o["syntheticEncode"] = to_json(e.synthetic_encode);
  o["encodeP95Ms"] = base::json::optional(e.encode_p95_ms);
  o["transportCodecSupported"] = to_json(e.transport_codec_supported);
  o["networkCapacity"] = to_json(e.network_capacity);
  o["receiverDecodes"] = to_json(e.receiver_decodes);
  o["receiverRenders"] = to_json(e.receiver_renders);
  o["receiverDisplayBenefits"] = to_json(e.receiver_display_benefits);
  o["modelledInTests"] = to_json(e.modelled_in_tests);
  o["validatedOnHardware"] = to_json(e.validated_on_hardware);
  o["notes"] = texts(e.notes);
  return o;
}

Ordered to_json(const ModeRow& r) {
  Ordered mode = Ordered::object();
  mode["width"] = r.mode.width;
  mode["height"] = r.mode.height;
  mode["fps"] = r.mode.fps;
  Ordered o = Ordered::object();
  o["mode"] = std::move(mode);
  o["label"] = r.label;
  o["family"] = std::string(tamarin::mode_family_word(r.family));
  o["evidence"] = to_json(r.evidence);
  o["productionEligible"] = r.production_eligible;
  return o;
}

Ordered to_json(const CodecCapability& c) {
  Ordered o = Ordered::object();
  o["codec"] = c.codec;
  o["encoderAvailable"] = to_json(c.encoder_available);
  o["hardwareEncode"] = to_json(c.hardware_encode);
  o["receiverDecode"] = to_json(c.receiver_decode);
  o["hardwareDecode"] = to_json(c.hardware_decode);
  o["transportSupported"] = to_json(c.transport_supported);
  o["sfuSupported"] = to_json(c.sfu_supported);
  o["negotiated"] = to_json(c.negotiated);
  // Written as [width, height], for instance [1920,1080]. Without a value the key is still
  // present, as null, so each codec object has the same keys.
  if (c.max_dimensions) {
    o["maxDimensions"] = Ordered::array({(*c.max_dimensions)[0], (*c.max_dimensions)[1]});
  } else {
    o["maxDimensions"] = nullptr;
  }
  o["maxFps"] = base::json::optional(c.max_fps);
  o["notes"] = texts(c.notes);
  return o;
}

// The keys say Hardware because software encoders are not part of these counts.
Ordered to_json(const EncoderCounts& c) {
  Ordered o = Ordered::object();
  o["h264Hardware"] = c.h264;
  o["hevcHardware"] = c.hevc;
  o["av1Hardware"] = c.av1;
  return o;
}

Ordered to_json(const Capabilities& c) {
  Ordered modes = Ordered::array();
  for (const auto& r : c.modes) modes.push_back(to_json(r));
  Ordered codecs = Ordered::array();
  for (const auto& r : c.codecs) codecs.push_back(to_json(r));
  Ordered o = Ordered::object();
  o["modes"] = std::move(modes);
  o["codecs"] = std::move(codecs);
  o["encoderInventory"] = to_json(c.encoder_inventory);
  // The one part that does not come from c: it is fetched while rendering, so a Capabilities value
  // alone does not determine the whole JSON.
  o["sources"] = validation_json();
  o["note"] = c.note;
  return o;
}

// Has no error path of its own: a failed encoder listing shows up as a zero count inside a
// successful result.
base::Result<Ordered> desktop_get_capabilities(AppState& state) { return to_json(build_capabilities(state)); }

}  // namespace commands
