#!/usr/bin/python3
# What the lip-sync far end (gst_lip_sync.py) reads from the packets it is sent,
# kept apart from GStreamer so that it can be checked on its own:
#
#   /usr/bin/python3 rtp_records.py --self-test
#
# checks that well-formed packets read right and that every malformed or cut
# one (a table of cases, then a few thousand random cuts and flips of good
# ones) is refused with a ValueError naming its fault, never anything else.

import bisect
import random
import struct
import sys

MATCH_NS = 5_000_000  # a decoded buffer belongs to the packet given out within 5 ms of its time


def sender_reports(data):
    """The (ssrc, ntp_seconds, ntp_fraction, rtp) of each sender report in a
    compound RTCP packet; ValueError names the fault of a malformed one."""
    out = []
    at = 0
    while at < len(data):
        if len(data) - at < 4:
            raise ValueError("RTCP: %d bytes left over at byte %d" % (len(data) - at, at))
        first, kind, words = struct.unpack_from("!BBH", data, at)
        size = (words + 1) * 4
        if first >> 6 != 2:
            raise ValueError("RTCP: version %d at byte %d" % (first >> 6, at))
        if at + size > len(data):
            raise ValueError("RTCP: a packet of %d bytes at byte %d runs past the %d received" % (size, at, len(data)))
        if kind == 200:
            if size < 28:
                raise ValueError("RTCP: a sender report of %d bytes" % size)
            out.append(struct.unpack_from("!IIII", data, at + 4))
        at += size
    return out


def rtp_header(data):
    """The (timestamp, ssrc) of an RTP packet's fixed header; ValueError when it is none."""
    if len(data) < 12 or data[0] >> 6 != 2:
        raise ValueError("RTP: not a packet (%d bytes)" % len(data))
    return struct.unpack_from("!II", data, 4)


class Stream:
    """The packets of one stream as a jitter buffer gave them out: the RTP
    timestamp of each by its presentation time, which the decoders keep."""

    def __init__(self):
        self.ssrc = None
        self.times = []  # presentation times, in order
        self.rtp = {}  # presentation time -> RTP timestamp

    def add(self, pts, timestamp, ssrc):
        self.ssrc = ssrc
        if pts not in self.rtp:
            bisect.insort(self.times, pts)
        self.rtp[pts] = timestamp

    def rtp_of(self, pts):
        """The RTP timestamp of the packet given out at (within 5 ms of) a
        decoded buffer's time, or None."""
        i = bisect.bisect_left(self.times, pts)
        best = None
        for j in (i - 1, i):
            if 0 <= j < len(self.times) and (best is None or abs(self.times[j] - pts) < abs(best - pts)):
                best = self.times[j]
        if best is None or abs(best - pts) > MATCH_NS:
            return None
        return self.rtp[best]


def self_test():
    sr = struct.pack("!BBHIIIIII", 0x80, 200, 6, 0x1234, 3900000000, 1 << 31, 777, 10, 2000)
    rr = struct.pack("!BBHI", 0x81, 201, 7, 0x1234) + bytes(24)
    sdes = struct.pack("!BBHI", 0x81, 202, 2, 0x1234) + bytes(4)
    good = sr + rr + sdes
    assert sender_reports(good) == [(0x1234, 3900000000, 1 << 31, 777)], sender_reports(good)
    assert sender_reports(rr + sr) == [(0x1234, 3900000000, 1 << 31, 777)]
    assert sender_reports(b"") == []
    bad = {
        "cut header": sr[:3],
        "cut report": sr[:20],
        "length past the end": struct.pack("!BBHI", 0x80, 200, 60, 1),
        "version 1": b"\x40" + sr[1:],
        "short sender report": struct.pack("!BBHIII", 0x80, 200, 3, 1, 2, 3),
        "left over": good + b"\x80\xc8",
    }
    for name, data in bad.items():
        try:
            sender_reports(data)
        except ValueError:
            continue
        raise AssertionError("%s: read without a fault" % name)
    rtp = struct.pack("!BBHII", 0x80, 111, 5, 48000, 0xABCD) + bytes(4)
    assert rtp_header(rtp) == (48000, 0xABCD)
    for data in (rtp[:11], b"\x00" + rtp[1:], b""):
        try:
            rtp_header(data)
        except ValueError:
            continue
        raise AssertionError("RTP %r: read without a fault" % data)
    # Random cuts and flips of good packets: each reads or is refused, nothing else.
    rng = random.Random(31)
    for _ in range(5000):
        data = bytearray(rng.choice([good, sr, rtp]))
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        data = bytes(data[: rng.randint(0, len(data))])
        for parse in (sender_reports, rtp_header):
            try:
                parse(data)
            except ValueError:
                pass
    s = Stream()
    for n in range(5):
        s.add(n * 20_000_000, 960 * n, 7)
    assert s.rtp_of(40_000_000) == 1920 and s.rtp_of(43_000_000) == 1920 and s.rtp_of(50_000_000) is None
    assert s.rtp_of(-10_000_000) is None and Stream().rtp_of(0) is None
    return 0


if __name__ == "__main__":
    if sys.argv[1:] != ["--self-test"]:
        print("usage: rtp_records.py --self-test", file=sys.stderr)
        sys.exit(2)
    sys.exit(self_test())
