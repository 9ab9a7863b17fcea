/*
 * Converts RTCP packets between wire bytes and typed structs. On the way in, parse_rtcp_compound()
 * frames each packet by its length field and strips the padding, and parse_one() picks the layout
 * by type and format, keeping what it does not know as raw bytes. On the way out, write_one() has
 * begin() leave room for the length, which finish() fills in once the body is written. One bad
 * packet fails the whole compound in either direction. The packets of one parsed compound share a
 * budget of feedback statuses.
 */
#include "rtc/rtcp.h"

#include <algorithm>
#include <cstring>

#include "rtc/src/byte_io.h"

namespace rtc {
namespace {

constexpr size_t kHeader = 4;
constexpr size_t kReportBlock = 24;

base::Error err(const std::string& what) { return base::Error("rtcp: " + what); }

// The report block of SR and RR (RFC 3550 section 6.4.1).
ReportBlock read_block(const uint8_t* p) {
  // Reads 24 bytes without a check of its own, so the caller must first compare the body's length
  // with the block count. total_lost keeps the raw 24 bits: a loss of -1 reads as 0xFFFFFF.
  ReportBlock b;
  b.ssrc = get_be32(p);
  b.fraction_lost = p[4];
  b.total_lost = get_be24(p + 5);
  b.highest_sequence = get_be32(p + 8);
  b.jitter = get_be32(p + 12);
  b.last_sender_report = get_be32(p + 16);
  b.delay_since_last_sender_report = get_be32(p + 20);
  return b;
}

void write_block(std::vector<uint8_t>& out, const ReportBlock& b) {
  size_t o = out.size();
  out.resize(o + kReportBlock);
  // The pointer is taken after resize(), which may move the buffer.
  uint8_t* p = out.data() + o;
  put_be32(p, b.ssrc);
  p[4] = b.fraction_lost;
  put_be24(p + 5, b.total_lost & 0xFFFFFF);
  put_be32(p + 8, b.highest_sequence);
  put_be32(p + 12, b.jitter);
  put_be32(p + 16, b.last_sender_report);
  put_be32(p + 20, b.delay_since_last_sender_report);
}

// The packet status chunks of transport-wide feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 section 3.1): run-length
// chunks (top bit 0) and status vector chunks of 14 one-bit or 7 two-bit symbols.
// Calls `take(symbol)` for each of the first `limit` statuses of the chunks at
// `fci + 8` (0 not received, 1 small delta, 2 large or negative delta) and
// answers the offset after the chunks that hold `status_count` statuses:
// kChunksRunPast when they run past `fn` bytes, kReservedStatus when one uses
// the reserved status. Run-length chunks are counted, not walked, beyond `limit`.
constexpr size_t kChunksRunPast = 0;
// Offsets of real results start at 8, past the fixed part, so 0 and 1 cannot be mistaken for one.
constexpr size_t kReservedStatus = 1;
template <class Take>
size_t walk_status_chunks(const uint8_t* fci, size_t fn, size_t status_count, size_t limit, Take&& take) {
  size_t off = 8, seen = 0;
  // A run of length zero adds nothing to `seen`, but `off` still moves on, so the loop ends at
  // `fn` at the latest. With no statuses at all the answer is 8.
  while (seen < status_count) {
    if (off + 2 > fn) return kChunksRunPast;
    const uint16_t chunk = get_be16(fci + off);
    off += 2;
    if ((chunk & 0x8000) == 0) {
      // Bits 14 and 13 are the symbol and the low 13 bits the run: 0x2014 is 20 packets with
      // symbol 1.
      const uint8_t sym = (chunk >> 13) & 0x3;
      if (sym == 3) return kReservedStatus;
      // The last run may claim more statuses than the packet has left, so it is cut to the
      // remainder.
      const size_t run = std::min<size_t>(chunk & 0x1FFF, status_count - seen);
      for (size_t i = seen; i < std::min(seen + run, limit); ++i) take(sym);
      seen += run;
    } else if ((chunk & 0x4000) == 0) {
      // Bit 13 is the first status, so 0xA000 starts with a received packet followed by 13 lost
      // ones.
      for (int i = 13; i >= 0 && seen < status_count; --i, ++seen)
        if (seen < limit) take(uint8_t((chunk >> i) & 1));
    } else {
      // Bits 13 and 12 are the first of the seven symbols: 0xD800 reads as 1, 2 and five zeros.
      for (int i = 6; i >= 0 && seen < status_count; --i, ++seen) {
        const uint8_t sym = (chunk >> (2 * i)) & 0x3;
        if (sym == 3) return kReservedStatus;
        if (seen < limit) take(sym);
      }
    }
  }
  return off;
}

// A transport-wide feedback packet (draft-holmer-rmcat-transport-wide-cc-extensions-01
// section 3.1: base sequence, status count, 24-bit reference time in 64 ms, feedback
// count, the status chunks, then one receive delta per received packet). Its statuses are kept up to what is left
// of the compound's `status_budget` (a peer may claim 65,535 lost packets in a
// few bytes, and many such packets in one datagram; no feedback about what this
// stack sends needs more than kMaxFeedbackStatuses), the rest counted only as
// far as finding the deltas needs.
base::Result<RtcpPacket> parse_transport_feedback(uint32_t sender, uint32_t media, const uint8_t* fci, size_t fn,
                                                  size_t& status_budget) {
  if (fn < 8) return err("transport feedback is shorter than its fixed part");
  TransportFeedback tf;
  tf.sender_ssrc = sender;
  tf.media_ssrc = media;
  tf.base_sequence = get_be16(fci);
  const uint16_t status_count = get_be16(fci + 2);
  const uint32_t ref = get_be24(fci + 4);
  // Sign-extends 24-bit two's complement: 0xFFFFFF - 0x1000000 = -1.
  tf.reference_time = (ref & 0x800000) ? static_cast<int32_t>(ref) - 0x1000000 : static_cast<int32_t>(ref);
  tf.feedback_count = fci[7];
  const size_t keep = std::min<size_t>(status_count, status_budget);
  std::vector<uint8_t> symbols;
  symbols.reserve(keep);
  // The walk covers all `status_count` statuses even when fewer are kept, because the deltas begin
  // only after the last chunk.
  size_t off = walk_status_chunks(fci, fn, status_count, keep, [&](uint8_t sym) { symbols.push_back(sym); });
  if (off == kChunksRunPast) return err("transport feedback ends inside its status chunks");
  if (off == kReservedStatus) return err("transport feedback uses a reserved status");
  // What this packet keeps is no longer available to later feedback packets in the same compound.
  status_budget -= keep;
  tf.packets.reserve(keep);
  // Being 16 bits wide, the number wraps from 65535 to 0 as the sequence numbers on the wire do.
  uint16_t seq = tf.base_sequence;
  for (uint8_t sym : symbols) {
    TransportPacketStatus st;
    st.sequence = seq++;
    // The deltas follow in status order: one unsigned byte for symbol 1, two signed bytes for
    // symbol 2 and none for a lost packet. `off` must advance by just that much, or every later
    // delta would be misread.
    if (sym == 1) {
      if (off + 1 > fn) return err("transport feedback ends inside its receive deltas");
      st.received = true;
      st.delta_ticks = fci[off];
      off += 1;
    } else if (sym == 2) {
      if (off + 2 > fn) return err("transport feedback ends inside its receive deltas");
      st.received = true;
      st.delta_ticks = static_cast<int16_t>(get_be16(fci + off));
      off += 2;
    }
    tf.packets.push_back(st);
  }
  // Bytes after the last delta that was read, such as zero padding or the deltas of statuses not
  // kept, are not looked at.
  return RtcpPacket(std::move(tf));
}

// Parses the body (after the 4-byte header, padding removed) of one packet.
base::Result<RtcpPacket> parse_one(uint8_t type, uint8_t count, std::span<const uint8_t> whole,
                                   std::span<const uint8_t> body, size_t& status_budget) {
  const uint8_t* p = body.data();
  size_t n = body.size();
  // `count` is the number of blocks, chunks or sources for the first four types, but the message
  // format for the two feedback types.
  switch (type) {
    case kRtcpSenderReport: {  // RFC 3550 section 6.4.1
      // The SSRC and sender information take 24 bytes, so two report blocks need 24 + 48 = 72.
      // Anything after the blocks is ignored.
      if (n < 24 + kReportBlock * count) return err("sender report is shorter than its " + std::to_string(count) + " report blocks");
      SenderReport sr;
      sr.ssrc = get_be32(p);
      sr.ntp_time = get_be64(p + 4);
      sr.rtp_time = get_be32(p + 12);
      sr.packet_count = get_be32(p + 16);
      sr.octet_count = get_be32(p + 20);
      for (size_t i = 0; i < count; ++i) sr.reports.push_back(read_block(p + 24 + i * kReportBlock));
      return RtcpPacket(std::move(sr));
    }
    case kRtcpReceiverReport: {  // RFC 3550 section 6.4.2
      if (n < 4 + kReportBlock * count) return err("receiver report is shorter than its " + std::to_string(count) + " report blocks");
      ReceiverReport rr;
      rr.ssrc = get_be32(p);
      for (size_t i = 0; i < count; ++i) rr.reports.push_back(read_block(p + 4 + i * kReportBlock));
      return RtcpPacket(std::move(rr));
    }
    case kRtcpSourceDescription: {  // RFC 3550 section 6.5
      SourceDescription sd;
      size_t off = 0;
      for (size_t c = 0; c < count; ++c) {
        // The rounding at the end of the previous chunk can carry `off` past `n`; this check stops
        // it before the next read.
        if (off + 4 > n) return err("source description ends inside a chunk");
        SdesChunk chunk;
        chunk.ssrc = get_be32(p + off);
        off += 4;
        for (;;) {
          if (off >= n) return err("source description chunk has no end marker");
          uint8_t item_type = p[off];
          if (item_type == 0) {
            // At least one null ends a chunk, so a marker that already sits on a word boundary
            // uses up the whole word: both 8 and 11 move on to 12.
            off = (off + 4) / 4 * 4;  // skip the null octets to the next word
            break;
          }
          // The type and length bytes must both be there before the length is read; the next check
          // then covers the text itself.
          if (off + 2 > n) return err("source description item runs past the packet");
          size_t len = p[off + 1];
          if (off + 2 + len > n) return err("source description item runs past the packet");
          chunk.items.push_back(SdesItem{item_type, std::string(reinterpret_cast<const char*>(p + off + 2), len)});
          off += 2 + len;
        }
        sd.chunks.push_back(std::move(chunk));
      }
      return RtcpPacket(std::move(sd));
    }
    case kRtcpGoodbye: {  // RFC 3550 section 6.6: the sources, then an optional reason
      if (n < 4 * size_t(count)) return err("goodbye is shorter than its " + std::to_string(count) + " sources");
      Goodbye bye;
      for (size_t i = 0; i < count; ++i) bye.sources.push_back(get_be32(p + 4 * i));
      size_t off = 4 * size_t(count);
      // The reason is present only if bytes are left after the sources. A reason of length zero
      // gives the same empty string as none.
      if (off < n) {
        size_t len = p[off];
        if (off + 1 + len > n) return err("goodbye reason runs past the packet");
        bye.reason.assign(reinterpret_cast<const char*>(p + off + 1), len);
      }
      return RtcpPacket(std::move(bye));
    }
    case kRtcpTransportFeedback:
    case kRtcpPayloadFeedback: {
      // The common feedback header (RFC 4585 section 6.1): sender and media SSRC,
      // then the feedback control information (FCI).
      if (n < 8) return err("feedback packet is shorter than its two sources");
      uint32_t sender = get_be32(p);
      uint32_t media = get_be32(p + 4);
      const uint8_t* fci = p + 8;
      size_t fn = n - 8;
      if (type == kRtcpTransportFeedback && count == kFmtGenericNack) {  // RFC 4585 section 6.2.1
        if (fn % 4 != 0) return err("generic nack has a partial entry");
        GenericNack nack{sender, media, {}};
        for (size_t i = 0; i + 4 <= fn; i += 4) nack.pairs.push_back(NackPair{get_be16(fci + i), get_be16(fci + i + 2)});
        return RtcpPacket(std::move(nack));
      }
      if (type == kRtcpTransportFeedback && count == kFmtTransportWide)
        return parse_transport_feedback(sender, media, fci, fn, status_budget);
      if (type == kRtcpPayloadFeedback && count == kFmtPictureLoss) {  // RFC 4585 section 6.3.1
        return RtcpPacket(PictureLossIndication{sender, media});
      }
      if (type == kRtcpPayloadFeedback && count == kFmtFullIntraRequest) {  // RFC 5104 section 4.3.1
        if (fn % 8 != 0) return err("full intra request has a partial entry");
        FullIntraRequest fir{sender, media, {}};
        // An entry is 8 bytes long: the SSRC, the sequence number and three reserved bytes, which
        // are skipped.
        for (size_t i = 0; i + 8 <= fn; i += 8) fir.entries.push_back(FirEntry{get_be32(fci + i), fci[i + 4]});
        return RtcpPacket(std::move(fir));
      }
      // A feedback format not handled above leaves the switch and is kept raw, like an unknown
      // type.
      break;
    }
    default:
      break;
  }
  // Copies `whole` and not `body`, so the header and any padding are kept and write_one() can put
  // out the same bytes again.
  return RtcpPacket(RtcpOther{type, count, std::vector<uint8_t>(whole.begin(), whole.end())});
}

// The common header (RFC 3550 section 6.4.1): version 2, no padding bit, the
// count or FMT, the type; the length is filled in by finish().
void begin(std::vector<uint8_t>& out, uint8_t count, uint8_t type) {
  // 0x80 is version 2 in the top two bits. The mask would turn a count of 32 into 0, so
  // write_one() checks its counts before calling.
  out.push_back(static_cast<uint8_t>(0x80 | (count & 0x1F)));
  out.push_back(type);
  out.push_back(0);
  out.push_back(0);
}

// Pads the packet started at `start` to a word and fills in its length (in 32-bit
// words minus one, RFC 3550 section 6.4.1).
void finish(std::vector<uint8_t>& out, size_t start) {
  while ((out.size() - start) % 4) out.push_back(0);
  // A receiver report with one block is 4 + 4 + 24 = 32 bytes, or 8 words, so the field gets 7.
  put_be16(out.data() + start + 2, static_cast<uint16_t>((out.size() - start) / 4 - 1));
}

void push32(std::vector<uint8_t>& out, uint32_t v) {
  size_t o = out.size();
  out.resize(o + 4);
  put_be32(out.data() + o, v);
}
void push16(std::vector<uint8_t>& out, uint16_t v) {
  size_t o = out.size();
  out.resize(o + 2);
  put_be16(out.data() + o, v);
}

uint8_t status_symbol(const TransportPacketStatus& s) {
  if (!s.received) return 0;
  // Only 0 to 255 fits the one-byte delta; both -1 and 256 need the two-byte form.
  return (s.delta_ticks >= 0 && s.delta_ticks <= 255) ? 1 : 2;
}

// Written as draft-holmer-rmcat-transport-wide-cc-extensions-01 section 3.1 lays it
// out: a run of 14 or more equal symbols as a run-length chunk, else a status vector
// chunk (one-bit symbols when the next 14 need no large delta, two-bit otherwise).
base::Status write_transport_feedback(std::vector<uint8_t>& out, const TransportFeedback& tf) {
  // The status count is a 16-bit field.
  if (tf.packets.size() > 0xFFFF) return err("transport feedback has too many packets");
  if (tf.reference_time < -0x800000 || tf.reference_time > 0x7FFFFF) return err("transport feedback reference time does not fit 24 bits");
  std::vector<uint8_t> symbols;
  for (const auto& s : tf.packets) {
    uint8_t sym = status_symbol(s);
    // Symbol 2 carries a signed 16-bit delta, and the cast further down would silently cut off a
    // larger one.
    if (sym == 2 && (s.delta_ticks < -32768 || s.delta_ticks > 32767)) return err("transport feedback delta does not fit 16 bits");
    symbols.push_back(sym);
  }
  push16(out, tf.base_sequence);
  push16(out, static_cast<uint16_t>(tf.packets.size()));
  size_t o = out.size();
  out.resize(o + 3);
  put_be24(out.data() + o, static_cast<uint32_t>(tf.reference_time) & 0xFFFFFF);
  out.push_back(tf.feedback_count);
  size_t i = 0;
  while (i < symbols.size()) {
    size_t run = 1;
    while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < 0x1FFF) ++run;
    // A vector chunk holds at most 14 statuses, so from 14 on a run takes no more room. Twenty
    // packets with symbol 1 become 0x2014. Runs stop at 0x1FFF, the most that 13 bits hold, and a
    // longer one continues in the next chunk.
    if (run >= 14) {
      push16(out, static_cast<uint16_t>((symbols[i] << 13) | run));
      i += run;
      continue;
    }
    size_t left = symbols.size() - i;
    bool one_bit = true;
    for (size_t k = 0; k < std::min<size_t>(14, left); ++k) one_bit = one_bit && symbols[i + k] <= 1;
    if (one_bit) {
      // Bit 13 is the first status. If 1, 0, 1 are the last three, the chunk is 0xA800; the unused
      // places stay 0, and a reader stops at the status count.
      uint16_t chunk = 0x8000;
      for (size_t k = 0; k < 14; ++k)
        if (k < left && symbols[i + k]) chunk |= static_cast<uint16_t>(1u << (13 - k));
      push16(out, chunk);
      i += std::min<size_t>(14, left);
    } else {
      // Two bits per status from bit 13 down: 2 followed by 1 at the end of the list gives 0xE400.
      uint16_t chunk = 0xC000;
      for (size_t k = 0; k < 7; ++k)
        if (k < left) chunk |= static_cast<uint16_t>(symbols[i + k] << (2 * (6 - k)));
      push16(out, chunk);
      i += std::min<size_t>(7, left);
    }
  }
  // The deltas come in a second pass because the format puts them all after the last chunk. They
  // use the same symbols as the chunks, so the widths agree with what was announced.
  for (size_t k = 0; k < tf.packets.size(); ++k) {
    if (symbols[k] == 1) out.push_back(static_cast<uint8_t>(tf.packets[k].delta_ticks));
    if (symbols[k] == 2) push16(out, static_cast<uint16_t>(static_cast<int16_t>(tf.packets[k].delta_ticks)));
  }
  return {};
}

// Appends one packet to `out`. On an error `out` may already hold part of it, so a caller has to
// drop the buffer, as serialize_rtcp() and serialize_rtcp_compound() do.
base::Status write_one(std::vector<uint8_t>& out, const RtcpPacket& packet) {
  size_t start = out.size();
  if (auto* sr = std::get_if<SenderReport>(&packet)) {
    if (sr->reports.size() > 31) return err("more than 31 report blocks");
    begin(out, static_cast<uint8_t>(sr->reports.size()), kRtcpSenderReport);
    push32(out, sr->ssrc);
    // The high half, the seconds, goes first, which matches the single 64-bit read in parse_one().
    push32(out, static_cast<uint32_t>(sr->ntp_time >> 32));
    push32(out, static_cast<uint32_t>(sr->ntp_time));
    push32(out, sr->rtp_time);
    push32(out, sr->packet_count);
    push32(out, sr->octet_count);
    for (const auto& b : sr->reports) write_block(out, b);
  } else if (auto* rr = std::get_if<ReceiverReport>(&packet)) {
    if (rr->reports.size() > 31) return err("more than 31 report blocks");
    begin(out, static_cast<uint8_t>(rr->reports.size()), kRtcpReceiverReport);
    push32(out, rr->ssrc);
    for (const auto& b : rr->reports) write_block(out, b);
  } else if (auto* sd = std::get_if<SourceDescription>(&packet)) {
    if (sd->chunks.size() > 31) return err("more than 31 source description chunks");
    begin(out, static_cast<uint8_t>(sd->chunks.size()), kRtcpSourceDescription);
    for (const auto& c : sd->chunks) {
      push32(out, c.ssrc);
      for (const auto& item : c.items) {
        // Type 0 marks the end of a chunk, so such an item would cut the chunk short for the
        // reader.
        if (item.type == 0) return err("source description item of type 0");
        // The length of the text is sent in one byte.
        if (item.text.size() > 255) return err("source description text over 255 bytes");
        out.push_back(item.type);
        out.push_back(static_cast<uint8_t>(item.text.size()));
        out.insert(out.end(), item.text.begin(), item.text.end());
      }
      // One null is written even if the items end on a word boundary, then more up to the next
      // word. This mirrors the way parse_one() skips to the next chunk.
      out.push_back(0);
      while ((out.size() - start) % 4) out.push_back(0);
    }
  } else if (auto* bye = std::get_if<Goodbye>(&packet)) {
    if (bye->sources.size() > 31) return err("more than 31 sources in a goodbye");
    if (bye->reason.size() > 255) return err("goodbye reason over 255 bytes");
    begin(out, static_cast<uint8_t>(bye->sources.size()), kRtcpGoodbye);
    for (uint32_t s : bye->sources) push32(out, s);
    // An empty reason is left out altogether, length byte included. finish() pads any other reason
    // to a whole word.
    if (!bye->reason.empty()) {
      out.push_back(static_cast<uint8_t>(bye->reason.size()));
      out.insert(out.end(), bye->reason.begin(), bye->reason.end());
    }
  } else if (auto* nack = std::get_if<GenericNack>(&packet)) {
    begin(out, kFmtGenericNack, kRtcpTransportFeedback);
    push32(out, nack->sender_ssrc);
    push32(out, nack->media_ssrc);
    for (const auto& pr : nack->pairs) {
      push16(out, pr.packet_id);
      push16(out, pr.lost_bitmask);
    }
  } else if (auto* pli = std::get_if<PictureLossIndication>(&packet)) {
    begin(out, kFmtPictureLoss, kRtcpPayloadFeedback);
    push32(out, pli->sender_ssrc);
    push32(out, pli->media_ssrc);
  } else if (auto* fir = std::get_if<FullIntraRequest>(&packet)) {
    begin(out, kFmtFullIntraRequest, kRtcpPayloadFeedback);
    push32(out, fir->sender_ssrc);
    push32(out, fir->media_ssrc);
    for (const auto& e : fir->entries) {
      push32(out, e.ssrc);
      // The sequence number takes the top byte and the reserved three stay zero: 7 is sent as
      // 0x07000000.
      push32(out, uint32_t(e.sequence) << 24);
    }
  } else if (auto* tf = std::get_if<TransportFeedback>(&packet)) {
    begin(out, kFmtTransportWide, kRtcpTransportFeedback);
    push32(out, tf->sender_ssrc);
    push32(out, tf->media_ssrc);
    BT_TRY_VOID(write_transport_feedback(out, *tf));
  } else if (auto* other = std::get_if<RtcpOther>(&packet)) {
    // These bytes bring their own header and length, so begin() and finish() are not used. Whole
    // words are required because the packets that follow must start on a word boundary.
    if (other->bytes.size() < kHeader || other->bytes.size() % 4) return err("a kept packet is not whole words");
    out.insert(out.end(), other->bytes.begin(), other->bytes.end());
    return {};
  }
  // The length field holds up to 65,536 words. That limit is itself a whole number of words, so
  // the padding in finish() cannot push a packet over it.
  if (out.size() - start > 4 * 65536) return err("packet is longer than its length field allows");
  finish(out, start);
  return {};
}

}  // namespace

// Bit i of the mask stands for packet_id + i + 1: an id of 100 with mask 0b101 gives 100, 101 and
// 103. The cast wraps past 65535.
std::vector<uint16_t> GenericNack::lost_sequences() const {
  std::vector<uint16_t> out;
  for (const auto& p : pairs) {
    out.push_back(p.packet_id);
    for (int i = 0; i < 16; ++i)
      if (p.lost_bitmask & (1u << i)) out.push_back(static_cast<uint16_t>(p.packet_id + i + 1));
  }
  return out;
}

// Compares each number only with the last pair, so ascending input gives the fewest pairs. 10, 11,
// 26, 27 become id 10 with mask 0x8001 and id 27 with mask 0; a number out of order starts a pair
// of its own.
std::vector<NackPair> GenericNack::pairs_for(std::span<const uint16_t> sequences) {
  std::vector<NackPair> out;
  for (uint16_t s : sequences) {
    if (!out.empty()) {
      // The difference is taken modulo 2^16, so 0 after 65535 counts as 1 ahead and stays in the
      // same pair.
      uint16_t d = static_cast<uint16_t>(s - out.back().packet_id);
      if (d >= 1 && d <= 16) {
        out.back().lost_bitmask |= static_cast<uint16_t>(1u << (d - 1));
        continue;
      }
      // A repeat of the pair's own id needs no bit. A repeat of a later number just sets its bit
      // again.
      if (d == 0) continue;
    }
    out.push_back(NackPair{s, 0});
  }
  return out;
}

// Packets back to back, each framed by its length (RFC 3550 section 6.1).
base::Result<std::vector<RtcpPacket>> parse_rtcp_compound(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return err("empty packet");
  std::vector<RtcpPacket> out;
  size_t off = 0;
  // Once this is used up, later feedback packets still have their chunks checked but come out with
  // no statuses.
  size_t status_budget = kMaxFeedbackStatuses;
  while (off < bytes.size()) {
    if (bytes.size() - off < kHeader) return err("packet ends inside a header");
    const uint8_t* h = bytes.data() + off;
    if ((h[0] >> 6) != 2) return err("version is not 2");
    // The field counts words minus one, so `len` is at least 4 and the loop moves forward with
    // each packet.
    size_t len = (size_t(get_be16(h + 2)) + 1) * 4;
    if (len > bytes.size() - off) return err("a packet's length runs past the compound");
    size_t body_end = len;
    if (h[0] & 0x20) {  // padding: its last octet counts it (RFC 3550 section 6.4.1)
      uint8_t pad = h[len - 1];
      // The padding count includes its own octet, so zero is invalid, and it may not reach back
      // into the header. This also keeps the body's length below from going negative.
      if (pad == 0 || pad > len - kHeader) return err("padding count is out of range");
      body_end -= pad;
    }
    auto whole = bytes.subspan(off, len);
    auto body = bytes.subspan(off + kHeader, body_end - kHeader);
    BT_TRY(RtcpPacket pkt, parse_one(h[1], h[0] & 0x1F, whole, body, status_budget));
    out.push_back(std::move(pkt));
    off += len;
  }
  return out;
}

base::Result<std::vector<uint8_t>> serialize_rtcp(const RtcpPacket& packet) {
  std::vector<uint8_t> out;
  BT_TRY_VOID(write_one(out, packet));
  return out;
}

// The first packet that cannot be written fails the whole call, and no partial bytes are returned.
// An empty list gives an empty buffer.
base::Result<std::vector<uint8_t>> serialize_rtcp_compound(std::span<const RtcpPacket> packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) BT_TRY_VOID(write_one(out, p));
  return out;
}

// A full intra request names its targets in the entries, so those are listed and not its
// media_ssrc. A source description or a raw packet matches no branch and gives an empty list.
// Repeated sources are kept.
std::vector<uint32_t> rtcp_media_ssrcs(const RtcpPacket& packet) {
  std::vector<uint32_t> out;
  if (auto* sr = std::get_if<SenderReport>(&packet)) {
    for (const auto& b : sr->reports) out.push_back(b.ssrc);
  } else if (auto* rr = std::get_if<ReceiverReport>(&packet)) {
    for (const auto& b : rr->reports) out.push_back(b.ssrc);
  } else if (auto* n = std::get_if<GenericNack>(&packet)) {
    out.push_back(n->media_ssrc);
  } else if (auto* p = std::get_if<PictureLossIndication>(&packet)) {
    out.push_back(p->media_ssrc);
  } else if (auto* f = std::get_if<FullIntraRequest>(&packet)) {
    for (const auto& e : f->entries) out.push_back(e.ssrc);
  } else if (auto* t = std::get_if<TransportFeedback>(&packet)) {
    out.push_back(t->media_ssrc);
  } else if (auto* b = std::get_if<Goodbye>(&packet)) {
    out = b->sources;
  }
  return out;
}

}  // namespace rtc
