#!/usr/bin/python3
# GStreamer's webrtcbin as the far end of a test connection: it answers the offers
# a test serves, as an SFU would (receiving only), decodes what arrives (H.264 with
# libav's decoder, Opus with libopus) and reports counts and receiving statistics
# back to the test, in the same form the Chromium far end (chromium_peer.cjs) uses.
#
#   /usr/bin/python3 gst_peer.py BASE_URL [OFFERS]
#   /usr/bin/python3 gst_peer.py --check      exits 0 when everything it needs is here
#
# OFFERS (default 2) is how many offers it answers, one after the other.
# The test's HTTP server (on 127.0.0.1) serves:
#   GET  /offer/N     the N-th offer (204 until there is one)
#   POST /answer/N    the answer to it
#   POST /report      the latest statistics (JSON)
#   GET  /finished    200 once the test is done (204 before)
# ICE runs on 127.0.0.1 only. Exit status: 0 when the test finished, 1 on a fault
# (the reason on stderr), 2 when GStreamer or one of its elements is missing.

import ctypes
import json
import math
import sys
import threading
import time
import urllib.error
import urllib.request

try:
    import gi

    gi.require_version("Gst", "1.0")
    gi.require_version("GstSdp", "1.0")
    gi.require_version("GstWebRTC", "1.0")
    from gi.repository import GLib, Gst, GstSdp, GstWebRTC
except (ImportError, ValueError) as e:
    print("gst_peer: GStreamer's Python bindings are missing: %s" % e, file=sys.stderr)
    sys.exit(2)

ELEMENTS = ["webrtcbin", "nicesrc", "srtpdec", "rtph264depay", "h264parse", "avdec_h264",
            "rtpopusdepay", "opusdec", "audioconvert", "fakesink"]
STEP_LIMIT = 30.0  # seconds for one of webrtcbin's promises; far beyond what it needs
GATHER_LIMIT = 1.0  # seconds of ICE gathering; the offerer learns our address from our checks anyway


def log(*args):
    print("gst_peer:", *args, file=sys.stderr, flush=True)


class Http:
    def __init__(self, base):
        self.base = base

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=30) as r:
            return r.status, r.read().decode()

    def get_text(self, path):
        while True:
            status, body = self.get(path)
            if status == 200:
                return body
            if status != 204:
                raise RuntimeError("GET %s: %d" % (path, status))
            time.sleep(0.05)

    def post(self, path, body):
        req = urllib.request.Request(self.base + path, data=body.encode(), method="POST",
                                     headers={"content-type": "text/plain"})
        with urllib.request.urlopen(req, timeout=30) as r:
            if r.status != 200:
                raise RuntimeError("POST %s: %d" % (path, r.status))


def loopback_only(sdp):
    lines = sdp.split("\r\n")
    return "\r\n".join(l for l in lines if not l.startswith("a=candidate:") or " 127." in l)


def sections(sdp):
    # The session part and each media section of a description, as text.
    parts = sdp.split("\r\nm=")
    return [parts[0]] + ["m=" + p for p in parts[1:]]


def mid_of(section):
    for line in section.split("\r\n"):
        if line.startswith("a=mid:"):
            return line[len("a=mid:"):]
    return None


def set_direction(section, direction):
    lines = section.split("\r\n")
    directions = ("a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive")
    return "\r\n".join("a=" + direction if l in directions else l for l in lines)


# webrtcbin (1.22) lets packets through its transport, DTLS included, only while one of
# the sections it answers receives media; a session whose sections all send to the
# offerer or are inactive never finishes its handshake. So a section the offerer only
# receives on is shown to webrtcbin as sendrecv, and the answer made inactive again,
# which is what a far end with nothing to send answers.
def widen_receive_only(offer):
    parts = sections(offer)
    widened = set()
    for i in range(1, len(parts)):
        if "\r\na=recvonly" in parts[i]:
            parts[i] = set_direction(parts[i], "sendrecv")
            widened.add(mid_of(parts[i]))
    return "\r\n".join(parts), widened


def narrow_again(answer, widened):
    parts = sections(answer)
    for i in range(1, len(parts)):
        if mid_of(parts[i]) in widened:
            parts[i] = set_direction(parts[i], "inactive")
    return "\r\n".join(parts)


def goertzel_db(samples, rate, hz):
    # Level (dB of full scale) of one frequency in a block of mono samples in [-1, 1].
    if not samples:
        return -200.0
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    amplitude = 2 * math.sqrt(max(power, 0.0)) / len(samples)
    return 20 * math.log10(amplitude) if amplitude > 0 else -200.0


def agent_of(webrtc):
    # webrtcbin 1.22 keeps its ICE agent as a floating reference; the first read from
    # Python sinks it, so Python would own the only reference and free the agent under
    # webrtcbin. Give webrtcbin its reference back when that happened.
    ice = webrtc.get_property("ice-agent")
    if ice.__grefcount__ == 1:
        gobject = ctypes.CDLL("libgobject-2.0.so.0")
        gobject.g_object_ref.argtypes = [ctypes.c_void_p]
        gobject.g_object_ref.restype = ctypes.c_void_p
        pointer = ctypes.pythonapi.PyCapsule_GetPointer
        pointer.restype = ctypes.c_void_p
        pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        gobject.g_object_ref(pointer(ice.__gpointer__, None))
    return ice


class Peer:
    def __init__(self):
        self.lock = threading.Lock()
        self.video = {"framesDecoded": 0, "frameWidth": 0, "frameHeight": 0}
        self.audio = {"buffersDecoded": 0, "samplesDecoded": 0}
        self.last_pcm = b""
        self.errors = []
        self.pipe = Gst.Pipeline.new("far-end")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        # A second of jitter buffer: room for a request and its answer even when
        # the request waits for a regular RTCP report on a busy machine.
        self.webrtc.set_property("latency", 1000)
        ice = agent_of(self.webrtc)
        ice.set_property("ice-tcp", False)
        ice.emit("add-local-ip-address", "127.0.0.1")
        self.webrtc.connect("pad-added", self.on_pad_added)
        self.nack_kinds = set()
        self.nack_ssrcs = set()
        self.webrtc.connect("on-new-transceiver", self.on_new_transceiver)
        self.pipe.add(self.webrtc)
        self.jitterbuffers = {}
        self.webrtc.get_by_name("rtpbin").connect("new-jitterbuffer", self.on_new_jitterbuffer)
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self.on_error)
        self.pipe.set_state(Gst.State.PLAYING)

    def on_error(self, _bus, message):
        err, debug = message.parse_error()
        log("error from %s: %s (%s)" % (message.src.get_name(), err.message, debug))
        with self.lock:
            self.errors.append("%s: %s" % (message.src.get_name(), err.message))

    # webrtcbin asks for lost packets again (and answers with plain NACK feedback)
    # only for transceivers told so: those of the kinds whose offered sections take it.
    def on_new_transceiver(self, _webrtc, transceiver):
        kind = transceiver.get_property("kind")
        if kind is not None and kind.value_nick in self.nack_kinds:
            transceiver.set_property("do-nack", True)

    def expect_nack(self, offer_text):
        kinds, ssrcs = set(), set()
        for section in sections(offer_text)[1:]:
            lines = section.split("\r\n")
            if any(l.startswith("a=rtcp-fb:") and l.split()[1:] == ["nack"] for l in lines):
                kinds.add(section[2:].split(" ")[0])
                ssrcs.update(int(l[len("a=ssrc:"):].split()[0]) for l in lines if l.startswith("a=ssrc:"))
        with self.lock:
            self.nack_kinds = kinds
            self.nack_ssrcs = ssrcs

    def on_pad_added(self, _webrtc, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        caps = pad.get_current_caps() or pad.query_caps(None)
        media = caps.get_structure(0).get_string("media")
        if media == "video":
            chain = ["rtph264depay", "h264parse", "avdec_h264", "fakesink"]
        elif media == "audio":
            chain = ["rtpopusdepay", "opusdec", "audioconvert", "capsfilter", "fakesink"]
        else:
            log("ignoring a pad of media %s" % media)
            return
        elements = [Gst.ElementFactory.make(name) for name in chain]
        sink = elements[-1]
        sink.set_property("sync", False)
        sink.set_property("async", False)
        sink.set_property("signal-handoffs", True)
        if media == "video":
            sink.connect("handoff", self.on_video_frame)
        else:
            elements[3].set_property("caps", Gst.Caps.from_string("audio/x-raw,format=S16LE,layout=interleaved"))
            sink.connect("handoff", self.on_audio_buffer)
        for e in elements:
            self.pipe.add(e)
        for a, b in zip(elements, elements[1:]):
            a.link(b)
        for e in elements:
            e.sync_state_with_parent()
        if pad.link(elements[0].get_static_pad("sink")) != Gst.PadLinkReturn.OK:
            log("could not link the %s pad" % media)

    def on_video_frame(self, _sink, _buffer, pad):
        caps = pad.get_current_caps()
        with self.lock:
            self.video["framesDecoded"] += 1
            if caps:
                s = caps.get_structure(0)
                self.video["frameWidth"] = s.get_int("width")[1]
                self.video["frameHeight"] = s.get_int("height")[1]

    def on_audio_buffer(self, _sink, buffer, pad):
        caps = pad.get_current_caps()
        channels = caps.get_structure(0).get_int("channels")[1] if caps else 1
        ok, info = buffer.map(Gst.MapFlags.READ)
        if not ok:
            return
        data = bytes(info.data)
        buffer.unmap(info)
        with self.lock:
            self.audio["buffersDecoded"] += 1
            self.audio["samplesDecoded"] += len(data) // (2 * max(channels, 1))
            self.audio["channels"] = channels
            self.last_pcm = data

    # One of webrtcbin's action signals that answers through a promise.
    def call(self, signal, *args):
        promise = Gst.Promise.new()
        self.webrtc.emit(signal, *args, promise)
        deadline = time.monotonic() + STEP_LIMIT
        while promise.wait() == Gst.PromiseResult.PENDING:
            if time.monotonic() > deadline:
                raise RuntimeError("%s did not answer" % signal)
        reply = promise.get_reply()
        if reply is not None and reply.has_field("error"):
            raise RuntimeError("%s: %s" % (signal, reply.get_value("error").message))
        return reply

    def answer(self, offer_text):
        offer_text, widened = widen_receive_only(offer_text)
        ok, sdp = GstSdp.SDPMessage.new_from_text(offer_text)
        if ok != GstSdp.SDPResult.OK:
            raise RuntimeError("the offer does not parse")
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        self.expect_nack(offer_text)
        self.call("set-remote-description", offer)
        reply = self.call("create-answer", None)
        answer = reply.get_value("answer")
        self.call("set-local-description", answer)
        deadline = time.monotonic() + GATHER_LIMIT
        while (self.webrtc.get_property("ice-gathering-state") != GstWebRTC.WebRTCICEGatheringState.COMPLETE
               and time.monotonic() < deadline):
            time.sleep(0.02)
        # The local description carries the candidates gathered so far.
        local = self.webrtc.get_property("local-description")
        return narrow_again(loopback_only(local.sdp.as_text()), widened)

    def on_new_jitterbuffer(self, _rtpbin, jitterbuffer, _session, ssrc):
        with self.lock:
            self.jitterbuffers[ssrc] = jitterbuffer
            retransmit = ssrc in self.nack_ssrcs
        # webrtcbin (1.22) does not tie a bundled stream's jitter buffer to its
        # transceiver by the offer's a=ssrc lines, so do-nack alone never reaches it.
        # It also asks, by default, for the packet it guesses should come next, which
        # for video sent a frame at a time is mostly a packet not yet sent; such
        # requests use up the early feedback RTCP allows and hold back real ones.
        if retransmit:
            jitterbuffer.set_property("do-retransmission", True)
            jitterbuffer.set_property("rtx-next-seqnum", False)

    # Receiving statistics per media kind, from the RTP session's sources (what
    # arrived, the feedback sent) and from each source's jitter buffer (what it gave
    # up on after asking again). webrtcbin's own inbound-rtp entries are not used:
    # with BUNDLE, 1.22 labels every stream with one kind and one jitter buffer.
    def stats(self):
        reply = self.call("get-stats", None)
        sources = []

        def each(_field, value, _data):
            if (isinstance(value, Gst.Structure) and value.get_value("type") == GstWebRTC.WebRTCStatsType.INBOUND_RTP
                    and value.has_field("gst-rtpsource-stats")):
                sources.append(value.get_value("gst-rtpsource-stats"))
            return True

        reply.foreach(each, None)
        out = {}
        for src in sources:
            ssrc = src.get_value("ssrc")
            media = "video" if src.get_value("clock-rate") == 90000 else "audio"
            r = {"ssrc": ssrc}
            for key, name in [("packetsReceived", "packets-received"), ("bytesReceived", "octets-received"),
                              ("nackCount", "sent-nack-count"), ("pliCount", "sent-pli-count"),
                              ("firCount", "sent-fir-count")]:
                r[key] = int(src.get_value(name) or 0)
            with self.lock:
                jitterbuffer = self.jitterbuffers.get(ssrc)
            if jitterbuffer is not None:
                jb = jitterbuffer.get_property("stats")
                r["packetsLost"] = int(jb.get_value("num-lost"))
                r["retransmissionsAsked"] = int(jb.get_value("rtx-count"))
                r["duplicates"] = int(jb.get_value("num-duplicates"))
                r["late"] = int(jb.get_value("num-late"))
                r["rtxSuccess"] = int(jb.get_value("rtx-success-count"))
            # The stream with the most packets stands for its kind.
            if media not in out or out[media]["packetsReceived"] < r["packetsReceived"]:
                out[media] = r
        return out

    def report(self):
        state = self.webrtc.get_property("connection-state")
        out = {"state": state.value_nick, "ice": self.webrtc.get_property("ice-connection-state").value_nick}
        stats = self.stats()
        with self.lock:
            out["video"] = dict(stats.get("video", {}), **self.video)
            out["audio"] = dict(stats.get("audio", {}), **self.audio)
            out["errors"] = list(self.errors)
            pcm = self.last_pcm
            channels = self.audio.get("channels", 1)
        if pcm:
            count = len(pcm) // 2
            ints = memoryview(pcm).cast("h")
            mono = [ints[i] / 32768.0 for i in range(0, count - count % channels, channels)]
            out["spectrum"] = {"hz440": goertzel_db(mono, 48000, 440), "hz1000": goertzel_db(mono, 48000, 1000)}
        else:
            out["spectrum"] = None
        return out


def drive(peer, http, offers):
    for n in range(1, offers + 1):
        offer = http.get_text("/offer/%d" % n)
        http.post("/answer/%d" % n, peer.answer(offer))
    while True:
        http.post("/report", json.dumps(peer.report()))
        status, _ = http.get("/finished")
        if status == 200:
            return
        time.sleep(0.2)


def main(make_peer=None, elements=ELEMENTS):
    Gst.init(None)
    missing = [name for name in elements if Gst.ElementFactory.find(name) is None]
    if missing:
        print("gst_peer: GStreamer elements are missing: %s" % " ".join(missing), file=sys.stderr)
        return 2
    if sys.argv[1] == "--check":
        return 0
    base = sys.argv[1]
    offers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    peer = (make_peer or Peer)()
    loop = GLib.MainLoop()
    outcome = {"status": 1}

    def worker():
        try:
            drive(peer, Http(base), offers)
            outcome["status"] = 0
        except Exception as e:  # the reason goes to the test's log
            log("failed: %r" % e)
        GLib.idle_add(loop.quit)

    threading.Thread(target=worker, daemon=True).start()
    loop.run()
    peer.pipe.set_state(Gst.State.NULL)
    return outcome["status"]


if __name__ == "__main__":
    sys.exit(main())
