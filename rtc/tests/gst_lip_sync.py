#!/usr/bin/python3
# The webrtcbin far end of gst_peer.py, watching lip sync: beside its counts it
# reports, per stream, what a receiver syncs by. For each stream it keeps the RTP
# timestamp of every packet webrtcbin's jitter buffer gives out (by the buffer's
# presentation time, which the decoders keep), and every sender report's (NTP,
# RTP) pair as the RTP session received it. From the decoded Opus it finds each
# click (a loud sample after at least 50 ms of quiet) and from the decoded
# pictures each flash (a white picture): each with the RTP timestamp of its own
# sample or picture. The test maps both through its stream's sender reports.
#
#   /usr/bin/python3 gst_lip_sync.py BASE_URL [OFFERS]
#   /usr/bin/python3 gst_lip_sync.py --check
#
# It serves the test as gst_peer.py does; its report carries "lipSync":
#   {"audio": {"ssrc": N, "onsets": [rtp, ...]},
#    "video": {"ssrc": N, "flashes": [rtp, ...], "frames": N},
#    "senderReports": {"SSRC": [[ntp_seconds, ntp_fraction, rtp], ...]},
#    "unstamped": N}   decoded buffers no received packet's time matched

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gst_peer  # noqa: E402
from gst_peer import Gst  # noqa: E402
from rtp_records import Stream, rtp_header, sender_reports  # noqa: E402

LOUD = 2000  # a click's sample, of 20,000 at its peak; quiet is under this
QUIET_SAMPLES = 2400  # 50 ms at 48 kHz of quiet before a click
FLASH_LUMA = 128  # a flash's picture is white, the others black


class LipSyncPeer(gst_peer.Peer):
    def __init__(self):
        self.sync_lock = threading.Lock()
        self.streams = {"audio": Stream(), "video": Stream()}
        self.onsets, self.flashes = [], []
        self.reports = {}
        self.quiet = 0
        self.frames = 0
        self.unstamped = 0
        self.watched = []
        super().__init__()
        # A quarter of a second of jitter buffer: on 127.0.0.1 nothing comes out of
        # order, and the packets reach the decoders soon after they came.
        self.webrtc.set_property("latency", 250)

    def fault(self, text):
        gst_peer.log(text)
        with self.lock:
            self.errors.append(text)

    def watch_rtcp(self):
        session = self.webrtc.get_by_name("rtpbin").emit("get-internal-session", 0)
        # Held here, so that the session keeps this wrapper and is told apart from a new one.
        if session is None or any(session is known for known in self.watched):
            return
        self.watched.append(session)
        session.connect("on-receiving-rtcp", self.on_rtcp)

    def on_rtcp(self, _session, buffer):
        try:
            found = sender_reports(buffer.extract_dup(0, buffer.get_size()))
        except ValueError as e:
            self.fault(str(e))
            return
        with self.sync_lock:
            for ssrc, seconds, fraction, rtp in found:
                self.reports.setdefault(ssrc, []).append([seconds, fraction, rtp])

    def answer(self, offer_text):
        out = super().answer(offer_text)
        self.watch_rtcp()
        return out

    def on_new_jitterbuffer(self, rtpbin, jitterbuffer, session, ssrc):
        super().on_new_jitterbuffer(rtpbin, jitterbuffer, session, ssrc)
        self.watch_rtcp()

    def on_pad_added(self, webrtc, pad):
        if pad.get_direction() == Gst.PadDirection.SRC:
            caps = pad.get_current_caps() or pad.query_caps(None)
            media = caps.get_structure(0).get_string("media")
            if media in self.streams:
                pad.add_probe(Gst.PadProbeType.BUFFER, self.on_packet, self.streams[media])
        super().on_pad_added(webrtc, pad)

    def on_packet(self, _pad, info, stream):
        buffer = info.get_buffer()
        try:
            timestamp, ssrc = rtp_header(buffer.extract_dup(0, min(buffer.get_size(), 12)))
        except ValueError as e:
            self.fault(str(e))
            return Gst.PadProbeReturn.OK
        with self.sync_lock:
            stream.add(buffer.pts, timestamp, ssrc)
        return Gst.PadProbeReturn.OK

    def on_audio_buffer(self, sink, buffer, pad):
        super().on_audio_buffer(sink, buffer, pad)
        caps = pad.get_current_caps()
        channels = max(caps.get_structure(0).get_int("channels")[1] if caps else 1, 1)
        data = buffer.extract_dup(0, buffer.get_size())
        samples = memoryview(data[: len(data) - len(data) % (2 * channels)]).cast("h")[::channels]
        with self.sync_lock:
            base = self.streams["audio"].rtp_of(buffer.pts)
            loud = len(samples) > 0 and (max(samples) > LOUD or min(samples) < -LOUD)
            if not loud:
                self.quiet += len(samples)
                return
            if base is None:
                self.unstamped += 1
            for i, v in enumerate(samples):
                if abs(v) > LOUD:
                    if self.quiet >= QUIET_SAMPLES and base is not None:
                        self.onsets.append((base + i) & 0xFFFFFFFF)
                    self.quiet = 0
                else:
                    self.quiet += 1

    def on_video_frame(self, sink, buffer, pad):
        super().on_video_frame(sink, buffer, pad)
        # The first row of the picture's luma stands for it: the pictures are flat.
        caps = pad.get_current_caps()
        width = caps.get_structure(0).get_int("width")[1] if caps else 16
        row = buffer.extract_dup(0, min(max(width, 1), buffer.get_size()))
        with self.sync_lock:
            self.frames += 1
            if row and sum(row) / len(row) > FLASH_LUMA:
                rtp = self.streams["video"].rtp_of(buffer.pts)
                if rtp is None:
                    self.unstamped += 1
                else:
                    self.flashes.append(rtp)

    def report(self):
        out = super().report()
        with self.sync_lock:
            out["lipSync"] = {
                "audio": {"ssrc": self.streams["audio"].ssrc, "onsets": list(self.onsets)},
                "video": {"ssrc": self.streams["video"].ssrc, "flashes": list(self.flashes), "frames": self.frames},
                "senderReports": {str(k): list(v) for k, v in self.reports.items()},
                "unstamped": self.unstamped,
            }
        return out


if __name__ == "__main__":
    sys.exit(gst_peer.main(LipSyncPeer))
