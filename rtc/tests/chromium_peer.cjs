// Headless Chromium as the far end of a test connection: it answers the offers a
// test serves, as an SFU would (receiving only), decodes what arrives and reports
// its receiving statistics back to the test.
//
//   node chromium_peer.cjs BASE_URL USER_DATA_DIR [OFFERS]
//
// OFFERS (default 2) is how many offers it answers, one after the other.
// Received sound is also fed to an analyser: the report's `spectrum` gives the
// loudest level (dB) near each of a few test frequencies and the RMS level of
// the latest samples (headless Chromium plays nothing out, so the statistics'
// own audioLevel stays 0).
// The test's HTTP server (on 127.0.0.1) serves:
//   GET  /offer/N     the N-th offer (204 until there is one)
//   POST /answer/N    the answer to it
//   POST /report      the latest statistics (JSON)
//   GET  /finished    200 once the test is done (204 before)
'use strict';

const path = require('path');
const { chromium } = require(path.join(__dirname, '..', '..', 'tests', 'node', 'node_modules', 'playwright-core'));

const base = process.argv[2];
const userDataDir = process.argv[3];
const offerCount = Number(process.argv[4] || 2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function getText(p) {
  for (;;) {
    const r = await fetch(base + p);
    if (r.status === 200) return await r.text();
    if (r.status !== 204) throw new Error(`GET ${p}: ${r.status}`);
    await sleep(50);
  }
}

async function post(p, body) {
  const r = await fetch(base + p, { method: 'POST', body, headers: { 'content-type': 'text/plain' } });
  if (r.status !== 200) throw new Error(`POST ${p}: ${r.status}`);
}

// Only loopback candidates leave this machine's test: drop the others.
function loopbackOnly(sdp) {
  return sdp
    .split('\r\n')
    .filter((l) => !l.startsWith('a=candidate:') || / 127\.\d+\.\d+\.\d+ /.test(l))
    .join('\r\n');
}

async function main() {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  page.on('console', (m) => console.log('page:', m.text()));
  await page.evaluate(() => {
    window.pc = new RTCPeerConnection();
    window.pc.ontrack = (e) => {
      const el = document.createElement(e.track.kind === 'video' ? 'video' : 'audio');
      el.autoplay = true;
      el.muted = true;
      el.srcObject = new MediaStream([e.track]);
      document.body.appendChild(el);
      if (el.play) el.play().catch(() => {});
      if (e.track.kind === 'audio') {
        try {
          // Made during the warm-up: making one here would hold the answer up while
          // the browser starts its audio service (seconds on a busy machine).
          const ctx = window.audioCtx || new AudioContext({ sampleRate: 48000 });
          const src = ctx.createMediaStreamSource(new MediaStream([e.track]));
          const an = ctx.createAnalyser();
          an.fftSize = 8192;
          an.smoothingTimeConstant = 0.5;
          src.connect(an);
          ctx.resume().catch(() => {});
          window.analyser = an;
          window.audioCtx = ctx;
        } catch (err) {
          console.log('no analyser: ' + err);
        }
      }
    };
    window.spectrum = () => {
      const an = window.analyser;
      if (!an || window.audioCtx.state !== 'running') return null;
      const bins = new Float32Array(an.frequencyBinCount);
      an.getFloatFrequencyData(bins);
      const hzPerBin = window.audioCtx.sampleRate / an.fftSize;
      const near = (hz) => {
        const c = Math.round(hz / hzPerBin);
        let best = -Infinity;
        for (let i = Math.max(0, c - 2); i <= Math.min(bins.length - 1, c + 2); i++) best = Math.max(best, bins[i]);
        return Number.isFinite(best) ? best : -200;
      };
      const wave = new Float32Array(an.fftSize);
      an.getFloatTimeDomainData(wave);
      let sum = 0;
      for (const v of wave) sum += v * v;
      const rms = Math.sqrt(sum / wave.length);
      return { hz440: near(440), hz660: near(660), hz1000: near(1000), rms };
    };
    window.answer = async (sdp) => {
      const pc = window.pc;
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
        // Our side needs none of these candidates (it learns the browser's address from
        // its checks), so a slow gathering on a busy machine must not hold the answer up.
        setTimeout(resolve, 1000);
      });
      return pc.localDescription.sdp;
    };
    // Bring the browser's media stack up before the first offer arrives: on a busy
    // machine its first negotiation is the slow one, and the site must answer in time.
    window.warmUp = async () => {
      // The analyser's audio context, made before any offer (see ontrack).
      window.audioCtx = new AudioContext({ sampleRate: 48000 });
      window.audioCtx.resume().catch(() => {});
      const warm = new RTCPeerConnection();
      warm.addTransceiver('video', { direction: 'recvonly' });
      warm.addTransceiver('audio', { direction: 'recvonly' });
      await warm.setLocalDescription(await warm.createOffer());
      await new Promise((resolve) => {
        if (warm.iceGatheringState === 'complete') return resolve();
        warm.addEventListener('icegatheringstatechange', () => warm.iceGatheringState === 'complete' && resolve());
        setTimeout(resolve, 5000);
      });
      warm.close();
    };
    window.report = async () => {
      const out = { state: window.pc.connectionState, video: null, audio: null, spectrum: window.spectrum() };
      const stats = await window.pc.getStats();
      stats.forEach((s) => {
        if (s.type !== 'inbound-rtp') return;
        const r = {
          packetsReceived: s.packetsReceived || 0,
          packetsLost: s.packetsLost || 0,
          nackCount: s.nackCount || 0,
          pliCount: s.pliCount || 0,
          framesDecoded: s.framesDecoded || 0,
          framesReceived: s.framesReceived || 0,
          keyFramesDecoded: s.keyFramesDecoded || 0,
          frameWidth: s.frameWidth || 0,
          frameHeight: s.frameHeight || 0,
          ssrc: s.ssrc,
          audioLevel: s.audioLevel || 0,
          totalAudioEnergy: s.totalAudioEnergy || 0,
          totalSamplesReceived: s.totalSamplesReceived || 0,
        };
        if (s.kind === 'video') out.video = r;
        if (s.kind === 'audio') out.audio = r;
      });
      return out;
    };
  });

  await page.evaluate(() => window.warmUp());
  for (let n = 1; n <= offerCount; n++) {
    const offer = await getText(`/offer/${n}`);
    const answer = await page.evaluate((sdp) => window.answer(sdp), offer);
    await post(`/answer/${n}`, loopbackOnly(answer));
  }
  for (;;) {
    const report = await page.evaluate(() => window.report());
    await post('/report', JSON.stringify(report));
    const r = await fetch(base + '/finished');
    if (r.status === 200) break;
    await sleep(200);
  }
  await context.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  },
);
