#!/usr/bin/env python3
"""Writes the seed inputs of corpus/ (run from anywhere; rewrites only the
seed_* and fault_* files it makes). Inputs libFuzzer found are kept beside
them under their own names. The fault_* files are the inputs of faults once
found, kept so the replay shows they stay fixed."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def rtp(pt=96, seq=1, ts=0, ssrc=1, ext=None, csrcs=(), payload=b"", padding=0, marker=False):
    b0 = 0x80 | len(csrcs) | (0x10 if ext else 0) | (0x20 if padding else 0)
    out = bytes([b0, (0x80 if marker else 0) | pt]) + struct.pack(">HII", seq, ts, ssrc)
    for c in csrcs:
        out += struct.pack(">I", c)
    if ext:
        profile, body = ext
        body += b"\0" * (-len(body) % 4)
        out += struct.pack(">HH", profile, len(body) // 4) + body
    out += payload
    if padding:
        out += b"\0" * (padding - 1) + bytes([padding])
    return out


# ---- RTP
put("rtp", "seed_plain", rtp(payload=b"\x65" + b"\x11" * 40, marker=True))
put("rtp", "seed_one_byte_ext", rtp(ext=(0xBEDE, b"\x10\xAA\x00\x21\xBB\xCC"), payload=b"\x01\x02"))
put("rtp", "seed_two_byte_ext", rtp(ext=(0x1000, b"\x01\x03abc\x00\x02\x00"), payload=b"\x09"))
put("rtp", "seed_csrcs_padding", rtp(csrcs=(7, 8), payload=b"opus", padding=4))
put("rtp", "fault_empty_two_byte_element_at_end", bytes.fromhex("9060000100000000000000011000000100000100"))
# The header view passes it, the whole parse refuses it (an element past its block).
put("rtp", "seed_element_past_block", bytes.fromhex("9060000100000000000000011000000100000132"))


# ---- RTCP
def rtcp(count, ptype, body):
    body += b"\0" * (-len(body) % 4)
    return bytes([0x80 | count, ptype]) + struct.pack(">H", (len(body) + 4) // 4 - 1) + body


block = struct.pack(">IB", 0x11223344, 5) + b"\x00\x00\x07" + struct.pack(">IIII", 1000, 3, 0x12345678, 0x10000)
rr = rtcp(1, 201, struct.pack(">I", 1) + block)
sr = rtcp(1, 200, struct.pack(">IQIII", 2, 0xE000000012345678, 9000, 10, 1000) + block)
sdes = rtcp(1, 202, struct.pack(">I", 2) + b"\x01\x05cname\x00")
bye = rtcp(1, 203, struct.pack(">I", 2) + b"\x04done")
nack = rtcp(1, 205, struct.pack(">IIHH", 1, 0x01020304, 5, 0x8001))
pli = rtcp(1, 206, struct.pack(">II", 1, 0x01020304))
fir = rtcp(4, 206, struct.pack(">II", 1, 0) + struct.pack(">IB3x", 0x01020304, 3))
twcc = rtcp(15, 205, struct.pack(">IIHH", 1, 0x01020304, 100, 20) + b"\x00\x00\x10\x00" +
            struct.pack(">HH", 0x2000 | 6, 0xD555) + bytes(range(1, 20)))
put("rtcp", "seed_rr", rr)
put("rtcp", "seed_compound", sr + sdes + nack + pli)
put("rtcp", "seed_bye_fir", bye + fir)
put("rtcp", "seed_twcc", rr + twcc)
# Packets 0..199 arriving 3 ms apart (sent 2 ms apart: a queue building), then 50 lost.
queue = rtcp(15, 205, struct.pack(">IIHH", 1, 0x01020304, 0, 250) + b"\x00\x00\x10\x00" +
             struct.pack(">HH", 0x2000 | 200, 50) + bytes([12] * 200))
put("rtcp", "seed_twcc_queue", queue)
# One 1,200-byte NACK naming the same 17 packets 297 times.
put("rtcp", "fault_repeating_nack", rtcp(1, 205, struct.pack(">II", 1, 0x01020304) + struct.pack(">HH", 10, 0xFFFF) * 297))
# 30 transport-wide feedback packets, each claiming 65,535 lost packets.
one = rtcp(15, 205, struct.pack(">IIHH", 1, 2, 0, 0xFFFF) + b"\0\0\0\0" + b"\x1f\xff" * 8 + b"\x00\x07")
put("rtcp", "fault_feedback_claiming_everything_lost", one * 30)
# One 268-byte NACK naming 1,024 packets, all the responder keeps, and the same
# after a receiver report claiming a zero round trip.
ring = rtcp(1, 205, struct.pack(">II", 1, 0x01020304) + b"".join(struct.pack(">HH", s, 0xFFFF) for s in range(0, 1024, 17)))
put("rtcp", "fault_whole_ring_nack", ring)
put("rtcp", "fault_whole_ring_nack_zero_round_trip", rtcp(1, 201, struct.pack(">I", 1) + struct.pack(">IIIIII", 0x01020304, 0, 0, 0, 0x6f808212, 0)) + ring)

# ---- SDP
answer = (
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0 1\r\na=ice-ufrag:Ab12\r\na=ice-pwd:secretsecretsecretsecret\r\n"
    "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff\r\n"
    "a=setup:active\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=extmap:3/recvonly http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 goog-remb\r\n"
    "a=rtcp-fb:* nack\r\na=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
    "a=candidate:1 1 UDP 2122260223 127.0.0.1 51000 typ host generation 0 network-id 1\r\n"
    "a=end-of-candidates\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=inactive\r\na=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\na=ssrc:1234 cname:x\r\na=msid:- t\r\n"
)
put("sdp", "seed_answer", answer)
put("sdp", "seed_rejected_section", "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 0 RTP/AVP 0\n")
head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF " + \
    " ".join(str(p) for p in range(128)) + "\r\n" + "".join("a=rtpmap:%d H264/90000\r\n" % p for p in range(128))
lines = "a=rtcp-fb:* nack\r\n" * ((64 * 1024 - len(head)) // 18)
put("sdp", "fault_wildcard_feedback", head + lines)
# 256 KiB: one 128 KiB session-level ICE password, then media lines to the end
# (each section used to get its own copy of the password).
text = "v=0\n" + "a=ice-pwd:" + "p" * 131072 + "\n"
text += "m=a 0 b\n" * ((256 * 1024 - len(text)) // 8)
put("sdp", "fault_session_password_in_every_section", text)
# The same with a password of the longest allowed length: more sections than any answer has.
text = "v=0\n" + "a=ice-pwd:" + "p" * 256 + "\n"
text += "m=a 0 b\n" * ((256 * 1024 - len(text)) // 8)
put("sdp", "fault_many_sections", text)
# 20,000 distinct ssrc lines in one section (each used to search all before it).
text = "v=0\nm=video 9 UDP/TLS/RTP/SAVPF 102\n" + "".join("a=ssrc:%d\n" % (10000 + i) for i in range(20000))
put("sdp", "fault_twenty_thousand_ssrcs", text)
# What each list of a section allows at most, in sixteen sections: the heap
# the parse takes stays a small multiple of the text.
section = "m=video 9 UDP/TLS/RTP/SAVPF " + " ".join(str(p) for p in range(128)) + "\n"
section += "".join("a=rtpmap:%d H/1\n" % p for p in range(128))
section += "".join("a=rtcp-fb:* %s\n" % ("n" * 31 + chr(97 + i)) for i in range(2))
section += "a=ice-ufrag:" + "u" * 256 + "\na=ice-pwd:" + "p" * 256 + "\n"
section += "a=candidate:1 1 u 1 a 1 typ h\n" * 128 + "a=extmap:1 u\n" * 64
put("sdp", "fault_every_list_full", "v=0\n" + section * 16)
put("sdp", "seed_many_ssrc_attributes", "v=0\nm=audio 9 RTP/AVP 0\n" +
    "".join("a=ssrc:%d cname:%s\na=ssrc:%d msid:s t\n" % (i % 50, "c" * 40, i % 50) for i in range(2000)))

# ---- DTLS and SRTP (byte 0 picks the path)
put("dtls_srtp", "seed_unprotect_rtp", b"\x00" + rtp(payload=b"x" * 30) + b"\x01" * 10)
put("dtls_srtp", "seed_unprotect_rtcp", b"\x01" + rr + b"\x80\x00\x00\x01" + b"\x02" * 10)
put("dtls_srtp", "seed_round_trip_rtp", b"\x02" + rtp(ext=(0xBEDE, b"\x10\xAA"), payload=b"y" * 50))
put("dtls_srtp", "seed_round_trip_rtcp_gcm", b"\x16" + sr)
hello = bytes.fromhex("16fefd0000000000000000") + struct.pack(">H", 12) + \
    bytes.fromhex("010000c000000000000000c0")
put("dtls_srtp", "seed_dtls_records", b"\x03" + struct.pack(">H", len(hello)) + hello + b"\x00\x05" + b"\x15\xfe\xfd\x00\x00")

# ---- H.264 (byte 0: payload limit less 3)
sps = b"\x67\x42\xe0\x1f\x8c\x8d\x40\x50\x1e\xd0\x0f\x08\x84\x6a"
pps = b"\x68\xce\x3c\x80"
idr = b"\x65\x88\x84" + bytes(range(256)) * 4
put("h264", "seed_keyframe", bytes([255]) + b"\0\0\0\1" + sps + b"\0\0\0\1" + pps + b"\0\0\1" + idr)
put("h264", "seed_small_limit", bytes([20]) + b"\0\0\0\1\x09\xf0\0\0\0\1" + sps + b"\0\0\1" + pps + b"\0\0\1\x41\x9a" + b"\x55" * 90)
put("h264", "seed_length_prefixed", bytes([200]) + struct.pack(">I", len(sps)) + sps + struct.pack(">I", len(pps)) + pps)
put("h264", "seed_no_start_code", bytes([0]) + b"\x41\x9a\x00\x00\x00")

# ---- signalling replies
put("signal", "seed_redemption", '{"lease":"L1","publishId":"P1","roomId":"R1","heartbeatSeconds":7,"expiresInSeconds":120}')
put("signal", "seed_create", '{"answer":{"sdp":"v=0\\r\\n","type":"answer"}}')
put("signal", "seed_publish", '{"answer":{"sdp":"v=0"},"videoTrack":"v\\n1","audioTrack":"a1"}')
put("signal", "seed_text", "bad\n  heartbeat refused: forged\x01 " + "y" * 600)

# ---- minisign text
sig = ("untrusted comment: signature from minisign secret key\n"
       "RUSWkvxjUCo2pYbtjrXJNRTSN1pi4Tgnx9eKTKOGO1ukbEB/HmCs3m0wGY2ThUQVeXYH7kYOgSnzkuO4YBlzBgBv3kdM3eWFXwk=\n"
       "trusted comment: timestamp:1700000000\tfile:BrightTarn-update.exe\n"
       "Lrj6bY8aCfEsbmwWQwQhN4YzUsqPr5O3wpwd1j9dZHmA3cW3jCXP6IvHdhLjYpsKMLdOmYFGT/Cv8sPAbNAtCA==\n")
put("minisign", "seed_text", sig)
import base64
put("minisign", "seed_base64", base64.b64encode(sig.encode()))
put("minisign", "seed_short", "RW\n")

# ---- the update list
put("update_list", "seed_list", '{"version":"0.2.0","notes":"Fixes","url":"https://brighttarn.app/downloads/desktop/a.run",'
    '"signature":"untrusted comment: x\\nRW\\ntrusted comment: t\\nx\\n","sha256":"' + "ab" * 32 + '","size":1024,'
    '"platforms":{"linux-x86_64":{"url":"https://brighttarn.app/downloads/desktop/b.run"}}}')
put("update_list", "seed_trusted_comment", "timestamp:1700000000\tfile:BrightTarn-1.2.3-setup.run\thashed")
put("update_list", "seed_same_version", '{"version":"0.1.0"}')
put("update_list", "seed_not_object", '["0.2.0"]')

# ---- settings.json
put("settings", "seed_object", '{\n  "closeToTray": false,\n  "launchAtLogin": true\n}')
put("settings", "seed_array", "[true]")
put("settings", "seed_bom", '\xef\xbb\xbf{"closeToTray": true}'.encode("latin-1"))
put("settings", "seed_duplicate", '{"closeToTray": true, "closeToTray": false}')

# ---- page-command arguments
put("page_args", "seed_start", '{"tarnId":"abc_DEF-1","sourceId":"window:123","pass":"' + "p" * 43 + '"}')
put("page_args", "seed_array", '["abc","pattern:test","x"]')
put("page_args", "seed_reading", '{"viewerId":"v1","decodedFps":59.9,"freezeMs":3,"codec":null}')
put("page_args", "seed_notify", '{"title":"T","body":"B","activity":"game"}')

# ---- deep links
put("deep_link", "seed_tarn", "brighttarn://tarn/abc_DEF-1")
put("deep_link", "seed_query", "brighttarn://tarn/abc?x=1#f")
put("deep_link", "seed_escaped", "brighttarn://t%61rn/abc")
put("deep_link", "seed_other", "https://brighttarn.app/room/abc")


# ---- V4L2 pictures: format index, width - 1, height - 1, bytes per line (LE), picture
def pic(fmt, w, h, bpl, n, fill=0x80):
    return bytes([fmt, w - 1, h - 1]) + struct.pack("<H", bpl) + bytes([fill]) * n


YUYV, UYVY, NV12, I420, MJPEG, RGB24, BGR24, XBGR32, ABGR32, XRGB32 = 0, 1, 2, 3, 4, 5, 6, 7, 8, 9
put("v4l2_convert", "seed_yuyv", pic(YUYV, 4, 2, 0, 16))
put("v4l2_convert", "seed_nv12", pic(NV12, 4, 2, 0, 12))
put("v4l2_convert", "seed_i420_padded", pic(I420, 4, 2, 6, 6 * 2 + 2 * 3))
put("v4l2_convert", "seed_rgb24", pic(RGB24, 3, 3, 0, 27))
put("v4l2_convert", "seed_mjpeg_garbage", pic(MJPEG, 16, 8, 0, 64, 0xFF))
put("v4l2_convert", "fault_yuyv_rows_too_short", pic(YUYV, 4, 2, 4, 8))
put("v4l2_convert", "fault_xrgb32_rows_too_short", pic(XRGB32, 2, 2, 4, 8))
put("v4l2_convert", "fault_yuyv_odd_width", pic(YUYV, 3, 1, 0, 6))
put("v4l2_convert", "fault_uyvy_odd_width", pic(UYVY, 3, 1, 0, 6))
put("v4l2_convert", "fault_nv12_odd_width", pic(NV12, 3, 2, 0, 9))
put("v4l2_convert", "fault_nv12_odd_width_rows_of_3", pic(NV12, 3, 2, 3, 9))


# ---- the sound layer against a scripted server (the bytes pulse_fuzz.cpp reads, in its order)
OP_READ, OP_DELIVER, OP_ADD, OP_REMOVE, OP_MOVE, OP_RECORD, OP_TICK, OP_TAKE, OP_BURST, OP_LOSE, OP_DRAIN = \
    0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12
GAME, CHILD, OTHER = 0, 1, 3  # pids 1000 (the game), 1001 (its child), 2000 (another program)
NONE, PLAIN, ODD, RELAY = 0, 1, 2, 3


def sink_input(owner, sec=(NONE,), app=(NONE,), client=(0,), reuse=None, sink=0, positions=None):
    out = bytes([1, reuse]) if reuse is not None else bytes([0])
    out += bytes([owner, sink])
    out += bytes([1]) if positions is None else bytes([0, len(positions) - 1]) + bytes(positions)
    return out + bytes(sec) + bytes(app) + bytes(client)


def desktop(inputs=(), pipewire=False, relay=(0,), sinks=1, mic_channels=1, out_channels=2, mic=False):
    out = bytes([1 if pipewire else 0]) + bytes(relay) + bytes([sinks - 1])
    out += bytes([1]) * (sinks - 1)  # further sinks are stereo
    out += bytes([1 if mic_channels == 2 else 0, len(inputs)]) + b"".join(inputs)
    return out + bytes([1 if out_channels == 2 else 0, 1 if mic else 0])


def record(stream, n, hole=False, floats=(1, 2), pcm=None, latency=(4,)):
    out = bytes([OP_RECORD, stream]) + struct.pack("<H", n) + bytes([0 if hole else 1])
    if hole:
        return out + bytes(latency)
    return out + (pcm if pcm is not None else bytes(floats)) + bytes(latency)


def ops(*steps):
    return b"".join(bytes([s]) if isinstance(s, int) else s for s in steps)


DRAIN = bytes([OP_DRAIN])
# The game's sound recorded and mixed, with NaN and huge values, beside a sound input.
put("pulse", "seed_game_sound", desktop([sink_input(GAME, sec=(PLAIN,))], mic=True) +
    ops(DRAIN, DRAIN, record(1, 1920, floats=(1, 2), latency=(3, 200, 0)), DRAIN, OP_TICK, 60, OP_TAKE,
        record(1, 3840, floats=(7, 10), latency=(2, 0x0E)), record(0, 960, pcm=bytes(range(256)) * 3 + bytes(192), latency=(1, 5, 0)),
        DRAIN, OP_TICK, 40, OP_TAKE, record(1, 64, hole=True), DRAIN, OP_TICK, 30, OP_TAKE))
# A child's stream known by its client's pid, moved to another sink, then the server lost and back.
put("pulse", "seed_client_pid_moved_lost", desktop([sink_input(CHILD, client=(3, PLAIN, NONE))], sinks=2,
                                                   pipewire=True, relay=(1,), out_channels=1) +
    ops(DRAIN, DRAIN, OP_MOVE, 0, 1, DRAIN, DRAIN, OP_TICK, 20, OP_TAKE, OP_LOSE, 0, OP_TICK, 150, DRAIN,
        DRAIN, OP_TICK, 20, OP_TAKE))
# Sink input 0 of the game asks for its client; it is removed and its index given to another
# program's stream before the answer comes: the answer must not start a recording of index 0.
put("pulse", "fault_removed_index_given_again", desktop() +
    ops(DRAIN, OP_ADD, sink_input(GAME, client=(3, PLAIN, NONE)), OP_DELIVER, 0, OP_READ, 0, OP_DELIVER, 0,
        OP_REMOVE, 0, OP_READ, 0, OP_DELIVER, 0, OP_ADD, sink_input(OTHER, sec=(PLAIN,), reuse=0),
        DRAIN, DRAIN))
# Another program's stream whose pid text a lenient reading takes for the game's child ("+1001").
put("pulse", "fault_pid_with_a_sign", desktop([sink_input(OTHER, app=(ODD, CHILD, 1))]) + ops(DRAIN, DRAIN))
# The server's relay named in text that is no plain pid (" 2000").
put("pulse", "fault_relay_pid_with_a_space", desktop(relay=(2, OTHER, 0)) + ops(DRAIN))
# A latency figure of about 1e18 µs: ten times it does not fit in 64 bits.
put("pulse", "fault_latency_past_64_bits", desktop(mic=True) +
    ops(record(0, 960, pcm=bytes(960), latency=(2, 0x0E)), DRAIN, OP_TAKE))
# First fragments shorter than a frame, on the sound input and on the game's recording.
put("pulse", "fault_input_fragment_shorter_than_a_frame", desktop(mic=True) +
    ops(record(0, 1, pcm=b"\x01"), DRAIN, OP_TAKE))
put("pulse", "fault_game_fragment_shorter_than_a_frame", desktop([sink_input(GAME, sec=(PLAIN,))]) +
    ops(DRAIN, DRAIN, record(0, 2, floats=(3, 3)), DRAIN, OP_TICK, 50, OP_TAKE))
# The game's stream carries a channel position the library has no name for (230).
put("pulse", "fault_position_without_a_name", desktop([sink_input(GAME, sec=(PLAIN,), positions=(1, 230))]) +
    ops(DRAIN, DRAIN, record(0, 1920, floats=(3, 4)), DRAIN, OP_TICK, 50, OP_TAKE))
# Thousands of removals of other programs' streams while the game is captured.
put("pulse", "fault_removals_elsewhere", desktop() + ops(DRAIN, OP_BURST))


# The game's recording, stamped right every 10 ms (480 frames of 0.25), but for one fragment the
# server's figures put `late_us` after it was rendered (the monitor's figures carry the sink's
# latency): the fragments after it must be heard, the mix held no longer than its bound.
def stamped_late(odd, late_us, count=150):
    steps = [DRAIN, DRAIN]
    for k in range(count):
        latency = (3,) + tuple(struct.pack("<H", late_us // 100 if k == odd else 0)) + (0,)
        steps += [record(0, 3840, floats=(1, 1), latency=latency), DRAIN, OP_TICK, 10, OP_TAKE]
    return desktop([sink_input(GAME, sec=(PLAIN,))]) + ops(*steps)


put("pulse", "fault_first_fragment_stamped_1s_late", stamped_late(0, 1_000_000))
put("pulse", "fault_first_fragment_stamped_5s_late", stamped_late(0, 5_000_000))
put("pulse", "fault_fragment_stamped_5s_late_mid_stream", stamped_late(50, 5_000_000))
