// Records the offers headless Chromium makes as a viewer does (a receive-only
// video transceiver and the three data channels), once with its own codec
// order and once for each H.264 profile alone, into chromium_*.sdp here.
//
//   NODE_PATH=e2e/node_modules node tests/rtc/testdata/record_chromium_offers.cjs
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const cases = {
  default: null,
  baseline_only: 'profile-level-id=42001f',
  main_only: 'profile-level-id=4d001f',
};

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  const page = await browser.newPage();
  console.log(`chromium ${browser.version()}`);
  for (const [name, only] of Object.entries(cases)) {
    const sdp = await page.evaluate(async (only) => {
      const pc = new RTCPeerConnection();
      const t = pc.addTransceiver('video', { direction: 'recvonly' });
      if (only) {
        const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter(
          (c) => c.mimeType.toLowerCase() !== 'video/h264' ||
            ((c.sdpFmtpLine ?? '').includes(only) && (c.sdpFmtpLine ?? '').includes('packetization-mode=1')));
        t.setCodecPreferences(codecs.filter((c) => c.mimeType.toLowerCase() === 'video/h264' ||
          c.mimeType.toLowerCase() === 'video/rtx' || c.mimeType.toLowerCase() === 'video/vp8'));
      }
      pc.createDataChannel('input');
      pc.createDataChannel('file');
      pc.createDataChannel('clipboard');
      const offer = await pc.createOffer();
      pc.close();
      return offer.sdp;
    }, only);
    fs.writeFileSync(path.join(__dirname, `chromium_${name}.sdp`), sdp);
  }
  await browser.close();
})();
