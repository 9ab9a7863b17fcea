/*
 * Turns RTP packets into bytes and back, and edits a few fields directly in a wire buffer. Writing
 * computes the full size first and then fills the buffer front to back, so the size helpers and
 * serialize_into must agree on the extension form and its padding. Reading goes through
 * peek_rtp_header, which checks the outer bounds; RtpPacket::parse relies on those checks and adds
 * only those inside the extension block. The in-place functions for 16-bit extensions share
 * find_block, which walks the block without copying it.
 */
#include "rtc/rtp.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "rtc/src/byte_io.h"

namespace rtc {
namespace {

// The one-byte form packs the id and the length minus one into four bits each. Lengths 1 to 16
// fit, an empty element does not, and id 15 is reserved.
bool fits_one_byte(const RtpExtension& e) { return e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16; }
bool fits_two_byte(const RtpExtension& e) { return e.id >= 1 && e.data.size() <= 255; }

// The profile applies to the whole block, so one element with id 15 or above, no data or more than
// 16 bytes moves all of them to the two-byte form.
bool all_one_byte(const std::vector<RtpExtension>& exts) {
  return std::all_of(exts.begin(), exts.end(), fits_one_byte);
}

// Bytes of the extension elements, before padding to a word.
size_t extension_body_size(const std::vector<RtpExtension>& exts, bool one_byte) {
  size_t n = 0;
  for (const auto& e : exts) n += (one_byte ? 1 : 2) + e.data.size();
  return n;
}

// Counts the 4-byte block header and the elements rounded up to a word. One-byte elements with 2
// and 1 data bytes take 3 + 2 = 5, padded to 8, so the block is 12 bytes.
size_t extension_block_size(const std::vector<RtpExtension>& exts) {
  if (exts.empty()) return 0;
  size_t body = extension_body_size(exts, all_one_byte(exts));
  return 4 + (body + 3) / 4 * 4;
}

}  // namespace

// The pointer refers into the extensions vector, so adding or removing an element can leave it
// dangling. With duplicate ids the first one is returned.
const RtpExtension* RtpHeader::find_extension(uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

// Replaces the first element with this id where it stands, or appends a new one. Id and length are
// not checked until serialize_into. The data must not point into the element being replaced, since
// vector::assign forbids a range from itself.
void RtpHeader::set_extension(uint8_t id, std::span<const uint8_t> data) {
  for (auto& e : extensions) {
    if (e.id == id) {
      e.data.assign(data.begin(), data.end());
      return;
    }
  }
  extensions.push_back(RtpExtension{id, std::vector<uint8_t>(data.begin(), data.end())});
}

bool RtpHeader::remove_extension(uint8_t id) {
  auto it = std::find_if(extensions.begin(), extensions.end(), [id](const RtpExtension& e) { return e.id == id; });
  if (it == extensions.end()) return false;
  extensions.erase(it);
  return true;
}

size_t RtpHeader::size() const { return kRtpFixedHeaderSize + 4 * csrcs.size() + extension_block_size(extensions); }

// Writes the packet at the front of `out`, which may be larger, and returns the bytes used. The
// checks come before the first write, so a failure leaves the buffer untouched.
base::Result<size_t> RtpPacket::serialize_into(std::span<uint8_t> out) const {
  if (header.payload_type > 127)
    return base::fail("rtp: payload type " + std::to_string(header.payload_type) + " is above 127");
  if (header.csrcs.size() > 15) return base::fail("rtp: more than 15 contributing sources");
  bool one_byte = all_one_byte(header.extensions);
  if (!one_byte && !std::all_of(header.extensions.begin(), header.extensions.end(), fits_two_byte))
    return base::fail("rtp: a header extension has id 0 or more than 255 bytes");
  size_t total = size();
  if (out.size() < total) return base::fail("rtp: the buffer is too small for the packet");

  uint8_t* p = out.data();
  // Version 2 is 0x80; with padding, extensions and two sources the byte is 0x80 | 0x20 | 0x10 | 2
  // = 0xB2. The limit of 15 sources above keeps the count out of the flag bits.
  p[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (header.extensions.empty() ? 0 : 0x10) |
                              static_cast<uint8_t>(header.csrcs.size()));
  p[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0) | header.payload_type);
  put_be16(p + 2, header.sequence);
  put_be32(p + 4, header.timestamp);
  put_be32(p + 8, header.ssrc);
  size_t off = kRtpFixedHeaderSize;
  for (uint32_t c : header.csrcs) {
    put_be32(p + off, c);
    off += 4;
  }
  if (!header.extensions.empty()) {
    size_t body = extension_body_size(header.extensions, one_byte);
    // The length field counts words after the block's 4-byte header. A body of 5 bytes gives 2
    // words, and the loop after the elements zeroes the remaining 3 bytes.
    size_t words = (body + 3) / 4;
    put_be16(p + off, one_byte ? kOneByteExtensionProfile : kTwoByteExtensionProfile);
    put_be16(p + off + 2, static_cast<uint16_t>(words));
    off += 4;
    size_t start = off;
    for (const auto& e : header.extensions) {
      if (one_byte) {
        // Id 3 with 2 data bytes gives 0x31.
        p[off++] = static_cast<uint8_t>((e.id << 4) | (e.data.size() - 1));
      } else {
        p[off++] = e.id;
        p[off++] = static_cast<uint8_t>(e.data.size());
      }
      if (!e.data.empty()) std::memcpy(p + off, e.data.data(), e.data.size());
      off += e.data.size();
    }
    while (off < start + words * 4) p[off++] = 0;
  }
  if (!payload.empty()) std::memcpy(p + off, payload.data(), payload.size());
  off += payload.size();
  // The last byte holds the padding count and counts itself: 4 is written as 0, 0, 0, 4. With no
  // padding this must be skipped, as the memset length would wrap below zero.
  if (padding) {
    std::memset(p + off, 0, padding - 1);
    off += padding;
    p[off - 1] = padding;
  }
  return off;
}

base::Result<std::vector<uint8_t>> RtpPacket::serialize() const {
  std::vector<uint8_t> out(size());
  BT_TRY(size_t n, serialize_into(out));
  out.resize(n);
  return out;
}

// Reads the fixed fields and finds where the payload starts and ends, without copying or looking
// at extension elements. Padding is left out of payload_size.
base::Result<RtpHeaderView> peek_rtp_header(std::span<const uint8_t> b) {
  if (b.size() < kRtpFixedHeaderSize) return base::fail("rtp: packet shorter than its 12-byte header");
  if ((b[0] >> 6) != 2) return base::fail("rtp: version is not 2");
  RtpHeaderView v;
  v.marker = (b[1] & 0x80) != 0;
  v.payload_type = b[1] & 0x7F;
  v.sequence = get_be16(&b[2]);
  v.timestamp = get_be32(&b[4]);
  v.ssrc = get_be32(&b[8]);
  size_t off = kRtpFixedHeaderSize + 4 * size_t(b[0] & 0x0F);
  if (off > b.size()) return base::fail("rtp: contributing sources run past the packet");
  if (b[0] & 0x10) {
    // The block's 4-byte header must be present before its length is read; the second check then
    // covers the words it announces.
    if (off + 4 > b.size()) return base::fail("rtp: header extension runs past the packet");
    size_t words = get_be16(&b[off + 2]);
    off += 4 + 4 * words;
    if (off > b.size()) return base::fail("rtp: header extension runs past the packet");
  }
  size_t end = b.size();
  if (b[0] & 0x20) {
    uint8_t pad = b[end - 1];
    // The count may use up everything after the header, leaving an empty payload. If nothing
    // follows the header, the byte read belongs to the header itself, but every nonzero count then
    // exceeds end - off = 0 and is refused.
    if (pad == 0 || pad > end - off) return base::fail("rtp: padding count is out of range");
    end -= pad;
  }
  v.header_size = off;
  v.payload_size = end - off;
  return v;
}

base::Result<RtpPacket> RtpPacket::parse(std::span<const uint8_t> b) {
  // Proves that the sources, the extension block and the padding lie inside `b`; the unchecked
  // reads below depend on it.
  BT_TRY(RtpHeaderView v, peek_rtp_header(b));
  RtpPacket pkt;
  pkt.header.marker = v.marker;
  pkt.header.payload_type = v.payload_type;
  pkt.header.sequence = v.sequence;
  pkt.header.timestamp = v.timestamp;
  pkt.header.ssrc = v.ssrc;
  size_t cc = b[0] & 0x0F;
  size_t off = kRtpFixedHeaderSize;
  for (size_t i = 0; i < cc; ++i, off += 4) pkt.header.csrcs.push_back(get_be32(&b[off]));
  if (b[0] & 0x10) {
    uint16_t profile = get_be16(&b[off]);
    size_t end = off + 4 + 4 * size_t(get_be16(&b[off + 2]));
    off += 4;
    if (profile == kOneByteExtensionProfile) {
      while (off < end) {
        uint8_t id = b[off] >> 4;
        size_t len = (b[off] & 0x0F) + 1u;
        if (b[off] == 0) {  // padding between elements
          ++off;
          continue;
        }
        // Leaving the loop early does not misplace the payload, because `off` is set to the
        // block's end afterwards.
        if (id == 15) break;  // reserved: stop reading the block
        if (off + 1 + len > end) return base::fail("rtp: a header extension element runs past its block");
        const uint8_t* data = b.data() + off + 1;
        pkt.header.extensions.push_back(RtpExtension{id, std::vector<uint8_t>(data, data + len)});
        off += 1 + len;
      }
    } else if ((profile & 0xFFF0) == kTwoByteExtensionProfile) {
      while (off < end) {
        uint8_t id = b[off];
        // A zero id is a lone padding byte with no length after it, so it must be handled before
        // the length is read.
        if (id == 0) {
          ++off;
          continue;
        }
        if (off + 2 > end) return base::fail("rtp: a header extension element runs past its block");
        size_t len = b[off + 1];
        if (off + 2 + len > end) return base::fail("rtp: a header extension element runs past its block");
        // (An empty element may end the packet: its data pointer is one past the
        // last byte and never read.)
        const uint8_t* data = b.data() + off + 2;
        pkt.header.extensions.push_back(RtpExtension{id, std::vector<uint8_t>(data, data + len)});
        off += 2 + len;
      }
    }
    off = end;  // other profiles are skipped whole
  }
  pkt.payload.assign(b.begin() + static_cast<ptrdiff_t>(off), b.begin() + static_cast<ptrdiff_t>(off + v.payload_size));
  // Only the count is kept; serialize_into writes the other padding bytes as zeros.
  if (b[0] & 0x20) pkt.padding = b[b.size() - 1];
  return pkt;
}

// Changes the packet in place without altering its length. The marker bit is kept and the top bit
// of payload_type dropped. On false nothing has been written.
bool rewrite_rtp_ssrc_and_type(std::span<uint8_t> packet, uint32_t ssrc, uint8_t payload_type) {
  if (packet.size() < kRtpFixedHeaderSize || (packet[0] >> 6) != 2) return false;
  packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | (payload_type & 0x7F));
  put_be32(&packet[8], ssrc);
  return true;
}

namespace {

// Where the elements of a packet's extension block lie: the block's header, the
// end of its last element and the block's end (offsets into the packet).
struct ExtensionBlock {
  size_t header = 0;
  // Bytes from here to `end` are free for a new element.
  size_t used_end = 0;
  size_t end = 0;
  bool one_byte = true;
  std::optional<size_t> value_at;  // the data of element `id`, when it has two bytes
};

// Has three outcomes: an error for a malformed packet or a profile whose elements cannot be
// walked, an empty optional when the extension bit is clear, and otherwise the block's layout.
// Unlike parse, it does not skip other profiles.
base::Result<std::optional<ExtensionBlock>> find_block(std::span<const uint8_t> b, uint8_t id) {
  if (b.size() < kRtpFixedHeaderSize || (b[0] >> 6) != 2) return base::fail("rtp: not an RTP packet");
  const size_t off = kRtpFixedHeaderSize + 4 * size_t(b[0] & 0x0F);
  if (off > b.size()) return base::fail("rtp: contributing sources run past the packet");
  if (!(b[0] & 0x10)) return std::optional<ExtensionBlock>{};
  if (off + 4 > b.size()) return base::fail("rtp: header extension runs past the packet");
  ExtensionBlock x;
  x.header = off;
  x.end = off + 4 + 4 * size_t(get_be16(&b[off + 2]));
  if (x.end > b.size()) return base::fail("rtp: header extension runs past the packet");
  const uint16_t profile = get_be16(&b[off]);
  if (profile != kOneByteExtensionProfile && (profile & 0xFFF0) != kTwoByteExtensionProfile)
    return base::fail("rtp: the header extension block is of another profile");
  x.one_byte = profile == kOneByteExtensionProfile;
  size_t p = off + 4;
  x.used_end = p;
  while (p < x.end) {
    // Padding advances `p` but not used_end, so trailing zeros count as free space while zeros
    // before a later element do not.
    if (b[p] == 0) {
      ++p;
      continue;
    }
    size_t head = x.one_byte ? 1 : 2;
    if (x.one_byte && (b[p] >> 4) == 15) break;
    if (p + head > x.end) return base::fail("rtp: a header extension element runs past its block");
    const uint8_t element = x.one_byte ? static_cast<uint8_t>(b[p] >> 4) : b[p];
    const size_t len = x.one_byte ? (b[p] & 0x0F) + 1u : b[p + 1];
    if (p + head + len > x.end) return base::fail("rtp: a header extension element runs past its block");
    // The walk goes on after a match because used_end needs the last element; a later two-byte
    // element with the same id replaces the match.
    if (element == id && len == 2) x.value_at = p + head;
    p += head + len;
    x.used_end = p;
  }
  return std::optional<ExtensionBlock>{x};
}

}  // namespace

// Sets a 16-bit extension in the packet held in the first `length` bytes of `room` and returns the
// new length. An existing two-byte value is overwritten; otherwise an element is added to the
// block, or a block is created. Errors are returned before the first write, so the packet is then
// unchanged.
base::Result<size_t> stamp_rtp_extension(std::span<uint8_t> room, size_t length, uint8_t id, uint16_t value) {
  if (length > room.size()) return base::fail("rtp: the packet is longer than its buffer");
  BT_TRY(auto block, find_block(room.first(length), id));
  uint8_t* b = room.data();
  if (block && block->value_at) {
    put_be16(b + *block->value_at, value);
    return length;
  }
  // The new element's bytes, then where they go and how far the rest moves.
  uint8_t element[4];
  size_t element_size;
  // A new element must use the form of the block it joins; a new block takes the one-byte form.
  if (!block || block->one_byte) {
    if (id < 1 || id > 14)
      return base::fail("rtp: extension id " + std::to_string(id) + " does not fit the one-byte form");
    // The low four bits hold the length minus one: id 3 gives 0x31.
    element[0] = static_cast<uint8_t>(id << 4 | 1);
    put_be16(element + 1, value);
    element_size = 3;
  } else {
    if (id < 1) return base::fail("rtp: extension id 0 is not an element");
    element[0] = id;
    element[1] = 2;
    put_be16(element + 2, value);
    element_size = 4;
  }
  size_t at, grow;
  if (!block) {
    at = kRtpFixedHeaderSize + 4 * size_t(b[0] & 0x0F);
    // Four bytes of block header and one word, which holds the 3-byte element and one zero.
    grow = 4 + 4;
  } else {
    at = block->used_end;
    const size_t free = block->end - block->used_end;
    // Grows by whole words, and only for what the free bytes cannot take. A 3-byte element with 1
    // byte free needs 2 more, so (2 + 3) / 4 * 4 = 4.
    grow = free >= element_size ? 0 : (element_size - free + 3) / 4 * 4;
  }
  if (length + grow > room.size()) return base::fail("rtp: no room in the buffer for the header extension");
  // Source and target can overlap, hence memmove. This must come before the writes below, which
  // would otherwise destroy the bytes after the insertion point.
  if (grow) std::memmove(b + at + grow, b + at, length - at);
  if (!block) {
    put_be16(b + at, kOneByteExtensionProfile);
    put_be16(b + at + 2, 1);
    b[0] |= 0x10;
    std::memset(b + at + 4, 0, 4);
    std::memcpy(b + at + 4, element, element_size);
  } else {
    // Clears the old free bytes and the added words up to the block's new end, where the moved
    // payload starts. The element is copied in afterwards, so what stays zero is valid padding.
    std::memset(b + at, 0, block->end - block->used_end + grow);
    std::memcpy(b + at, element, element_size);
    // With the header at 12, the end at 20 and 4 bytes added, this is (24 - 12 - 4) / 4 = 2 words.
    put_be16(b + block->header + 2, static_cast<uint16_t>((block->end + grow - block->header - 4) / 4));
  }
  return length + grow;
}

// Gives nullopt alike for a malformed packet, a missing block, an absent id and an element whose
// data is not two bytes long.
std::optional<uint16_t> read_rtp_extension16(std::span<const uint8_t> packet, uint8_t id) {
  auto block = find_block(packet, id);
  if (!block.ok() || !*block || !(*block)->value_at) return std::nullopt;
  return get_be16(packet.data() + *(*block)->value_at);
}

// Tells RTCP from RTP on a shared port by the second byte alone. An RTP packet with the marker set
// and payload type 64 to 95 gives the same values (0x80 + 64 = 192), so those types must not be
// used for RTP there.
bool is_rtcp_packet(std::span<const uint8_t> bytes) { return bytes.size() >= 2 && bytes[1] >= 192 && bytes[1] <= 223; }

}  // namespace rtc
