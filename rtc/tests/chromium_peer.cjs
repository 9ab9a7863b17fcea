// Headless Chromium as the far end of a test connection: it answers the offers a
// test serves, as an SFU would (receiving only), decodes what arrives and reports
// its receiving statistics back to the test.
//
//   node chromium_peer.cjs BASE_URL USER_DATA_DIR [OFFERS]
//
// OFFERS (default 2) is how many offers it answers, one after the other.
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
    };
    window.answer = async (sdp) => {
      const pc = window.pc;
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
        setTimeout(resolve, 3000);
      });
      return pc.localDescription.sdp;
    };
    window.report = async () => {
      const out = { state: window.pc.connectionState, video: null, audio: null };
      const stats = await window.pc.getStats();
      stats.forEach((s) => {
        if (s.type !== 'inbound-rtp') return;
        const r = {
          packetsReceived: s.packetsReceived || 0,
          packetsLost: s.packetsLost || 0,
          nackCount: s.nackCount || 0,
          pliCount: s.pliCount || 0,
          framesDecoded: s.framesDecoded || 0,
          frameWidth: s.frameWidth || 0,
          frameHeight: s.frameHeight || 0,
          ssrc: s.ssrc,
        };
        if (s.kind === 'video') out.video = r;
        if (s.kind === 'audio') out.audio = r;
      });
      return out;
    };
  });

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
