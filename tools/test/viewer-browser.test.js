// The viewer page in headless Chromium against the real server, with a
// WebSocket client playing the agent.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

import { agent, startServer, WAIT_MS } from './support.js';

const BROWSERS = ['/usr/bin/chromium', '/usr/bin/chromium-browser'];
const executablePath = BROWSERS.find((p) => fs.existsSync(p));

// The sections of an SDP text, each as its lines, the session part first.
function sections(sdp) {
  const out = [[]];
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith('m=')) out.push([]);
    if (line !== '') out.at(-1).push(line);
  }
  return out;
}

describe('viewer page in Chromium', { skip: executablePath ? false : 'Chromium is not installed' }, () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await chromium.launch({
      executablePath,
      headless: true,
      args: [
        '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns',
      ],
    });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function open(code) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    const q = new URLSearchParams({ code, name: 'Smoke Tech', company: 'Acme Support' });
    await page.goto(`${server.origin}/?${q}`);
    return { page, errors, close: () => context.close() };
  }

  const read = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.viewer)));
  const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

  test('joins, waits for acceptance and offers receive-only H.264 video with data channels', async () => {
    const a = await agent(server);
    const { page, errors, close } = await open(a.hello.code);

    const joined = await a.peer.next('peer-joined');
    assert.equal(joined.technician, 'Smoke Tech');
    assert.equal(joined.company, 'Acme Support');
    await page.waitForFunction(() => window.viewer.joined, null, { timeout: WAIT_MS });
    let status = await read(page);
    assert.equal(status.viewerId, joined.viewer);
    assert.equal(status.accepted, false);
    assert.equal(status.offerSdp, '', 'no offer before acceptance');

    a.peer.send({ type: 'accepted', viewer: joined.viewer });
    const offer = await a.peer.next('offer');
    assert.equal(offer.viewer, joined.viewer);

    const [, ...media] = sections(offer.sdp);
    const video = media.find((s) => s[0].startsWith('m=video '));
    const app = media.find((s) => s[0].startsWith('m=application '));
    assert.ok(video, 'a video section');
    assert.ok(app, 'an application section for the data channels');
    assert.ok(video.includes('a=recvonly'), 'the video is receive-only');
    assert.match(app[0], /webrtc-datachannel/);
    const h264 = video
      .map((l) => /^a=rtpmap:(\d+) H264\/90000/i.exec(l))
      .filter(Boolean)
      .map((m) => m[1]);
    assert.ok(h264.length > 0, 'H.264 is offered');
    const firstPayload = video[0].split(' ')[3];
    assert.ok(h264.includes(firstPayload), 'H.264 comes first');
    const firstFmtp = video.find((l) => l.startsWith(`a=fmtp:${firstPayload} `));
    assert.match(firstFmtp, /packetization-mode=1/);

    status = await read(page);
    assert.equal(status.accepted, true);
    assert.equal(status.offerSdp, offer.sdp);

    a.peer.send({ type: 'rejected', viewer: joined.viewer, message: 'No connection came in time.' });
    await page.waitForFunction(() => window.viewer.rejected, null, { timeout: WAIT_MS });
    status = await read(page);
    assert.equal(status.message, 'No connection came in time.');
    assert.equal(await page.textContent('#status'), 'No connection came in time.');
    let next;
    do next = await a.peer.next(); while (next.type === 'candidate');  // trickled before the refusal
    assert.deepEqual(next, { type: 'peer-left', viewer: joined.viewer }, 'the page left the room');

    assert.deepEqual(errors, []);
    await close();
    await a.peer.close();
  });

  test('useCertificate gives the offer that certificate\'s fingerprint', async () => {
    const a = await agent(server);
    const { page, errors, close } = await open(a.hello.code);
    const joined = await a.peer.next('peer-joined');
    // A certificate of the page's own next to the one it is given, so that a
    // page that ignored useCertificate could not pass by chance.
    const fps = await page.evaluate(async () => {
      const params = { name: 'ECDSA', namedCurve: 'P-256' };
      const [given, other] = await Promise.all([
        RTCPeerConnection.generateCertificate(params),
        RTCPeerConnection.generateCertificate(params),
      ]);
      window.viewer.useCertificate(given);
      const sha256 = (c) => c.getFingerprints().find((f) => f.algorithm === 'sha-256').value;
      return { given: sha256(given), other: sha256(other) };
    });
    assert.notEqual(fps.given, fps.other);

    a.peer.send({ type: 'accepted', viewer: joined.viewer });
    const offer = await a.peer.next('offer');
    const lines = offer.sdp.split(/\r?\n/).filter((l) => l.startsWith('a=fingerprint:'));
    assert.ok(lines.length > 0, 'the offer has fingerprint lines');
    for (const l of lines) assert.equal(l.slice('a=fingerprint:'.length).toLowerCase(), `sha-256 ${fps.given.toLowerCase()}`);

    assert.deepEqual(errors, []);
    await close();
    await a.peer.close();
  });

  // The agent's media side, played by a second page: answers the offer with a
  // 640x360 canvas as the video, answers pings, and keeps the raw texts of
  // the control messages it receives.
  function fakeAgentMedia() {
    const pc = new RTCPeerConnection();
    const canvas = document.createElement('canvas');
    canvas.width = 640;
    canvas.height = 360;
    const g = canvas.getContext('2d');
    let n = 0;
    setInterval(() => {
      g.fillStyle = `hsl(${(n += 7) % 360} 60% 50%)`;
      g.fillRect(0, 0, 640, 360);
    }, 33);
    const track = canvas.captureStream(30).getVideoTracks()[0];
    const got = [];
    pc.onicecandidate = (e) => {
      if (e.candidate) window.toServer({ type: 'candidate', candidate: e.candidate.toJSON() });
    };
    // The "file" channel: a "put" is taken and answered with "done" once
    // its bytes are in; a "get" is answered with "picking", and offer()
    // offers a file whose bytes go out after "accept".
    const files = { got: [], texts: [], upload: null, offered: null };
    const fileChannel = (dc) => {
      dc.binaryType = 'arraybuffer';
      const say = (m) => dc.send(JSON.stringify({ size: 0, ...m }));
      files.offer = (id, name, base64, sha256) => {
        files.offered = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        say({ t: 'file', id, name, size: files.offered.length, sha256 });
      };
      dc.onmessage = (e) => {
        if (typeof e.data !== 'string') {
          const up = files.upload;
          up.parts.push(new Uint8Array(e.data));
          up.got += e.data.byteLength;
          if (up.got === up.size) {
            const all = new Uint8Array(up.size);
            let at = 0;
            for (const p of up.parts) { all.set(p, at); at += p.length; }
            let text = '';
            for (let i = 0; i < all.length; i += 0x8000) text += String.fromCharCode(...all.subarray(i, i + 0x8000));
            files.got.push({ name: up.name, sha256: up.sha256, base64: btoa(text) });
            say({ t: 'done', id: up.id, name: up.name.replace(/(\.\w+)$/, ' (1)$1') });
          }
          return;
        }
        const m = JSON.parse(e.data);
        files.texts.push(m);
        if (m.t === 'put') {
          files.upload = { ...m, got: 0, parts: [] };
          say({ t: 'ready', id: m.id });
        } else if (m.t === 'get') {
          say({ t: 'picking', id: m.id });
        } else if (m.t === 'accept') {
          for (let at = 0; at < files.offered.length; at += 16384) dc.send(files.offered.slice(at, at + 16384));
        }
      };
    };
    pc.ondatachannel = ({ channel: dc }) => {
      if (dc.label === 'file') fileChannel(dc);
      if (dc.label !== 'input') return;
      const send = (m) => dc.send(JSON.stringify({ x: 0, y: 0, monitor: 0, ...m }));
      window.fake.send = send;
      dc.onopen = () => {
        send({ t: 'monitors', monitors: [
          { index: 0, x: 0, y: 0, w: 640, h: 360, primary: true }, { index: 1, x: 640, y: 0, w: 800, h: 600 }] });
        send({ t: 'state', state: 'streaming' });
        send({ t: 'own', rects: [{ x: 0.5, y: 0.5, w: 0.25, h: 0.25 }] });
        send({ t: 'notice', text: 'Ctrl+Alt+Del needs the installed version.' });
      };
      dc.onmessage = (e) => {
        got.push(e.data);
        const c = JSON.parse(e.data);
        if (c.t === 'ping') send({ t: 'pong', ts: c.ts });
      };
    };
    window.fake = {
      got,
      files,
      async offer(sdp) {
        await pc.setRemoteDescription({ type: 'offer', sdp });
        const t = pc.getTransceivers().find((x) => x.receiver.track.kind === 'video');
        t.direction = 'sendonly';
        await t.sender.replaceTrack(track);
        await pc.setLocalDescription(await pc.createAnswer());
        return pc.localDescription.sdp;
      },
      candidate: (c) => pc.addIceCandidate(c),
    };
  }

  // A viewer page and the fake agent's media page, connected through the
  // server with a WebSocket client as the agent's signalling.
  async function connectFake() {
    const a = await agent(server);
    const viewerSide = await open(a.hello.code);
    const joined = await a.peer.next('peer-joined');
    const agentPage = await browser.newPage();
    await agentPage.exposeFunction('toServer', (m) => a.peer.send({ ...m, viewer: joined.viewer }));
    await agentPage.evaluate(fakeAgentMedia);
    const relay = async (m) => {
      if (m.type === 'offer') {
        const sdp = await agentPage.evaluate((s) => window.fake.offer(s), m.sdp);
        a.peer.send({ type: 'answer', sdp, viewer: joined.viewer });
      } else if (m.type === 'candidate') {
        await agentPage.evaluate((c) => window.fake.candidate(c), m.candidate);
      }
    };
    a.peer.forward = (m) => relay(m).catch((err) => viewerSide.errors.push(`relay: ${err.message}`));
    a.peer.send({ type: 'accepted', viewer: joined.viewer });
    return { a, joined, agentPage, ...viewerSide };
  }

  test('shows the video, the reports and sends input over the control channel', async () => {
    const { a, agentPage, page, errors, close } = await connectFake();

    await page.waitForFunction(() => {
      const v = window.viewer;
      return v.connectionState === 'connected' && v.framesDecoded > 0 && v.videoWidth > 0 &&
        v.rttMs !== null && v.own.length > 0 && v.notice !== '';
    }, null, { timeout: 3 * WAIT_MS });
    const status = await read(page);
    assert.equal(status.codec, 'video/H264');
    assert.deepEqual([status.videoWidth, status.videoHeight], [640, 360]);
    assert.equal(status.state, 'streaming');
    assert.equal(status.monitors.length, 2);
    assert.equal(await page.isVisible('#join'), false, 'the form is gone once joined');
    assert.equal(await page.locator('#own div').count(), 1);
    assert.equal(await page.textContent('#notice'), 'Ctrl+Alt+Del needs the installed version.');

    // Real input: a click in the middle of the picture, a key, a monitor and a
    // quality choice, Ctrl+Alt+Del. The picture is letterboxed, so its middle is the box's.
    const box = await page.locator('#video').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.keyboard.press('Delete');
    await page.selectOption('#monitor', '1');
    await page.selectOption('#quality', 'smoother');
    await page.click('#sas');
    const sas = '{"t":"sas","x":0,"y":0,"monitor":0}';
    await agentPage.waitForFunction((last) => window.fake.got.includes(last), sas, { timeout: WAIT_MS });
    const got = await agentPage.evaluate(() => window.fake.got);
    // Moves land on whole pixels: within a pixel of the middle is right.
    const moves = got.map((x) => JSON.parse(x)).filter((c) => c.t === 'm');
    assert.ok(moves.length > 0);
    for (const m of moves) {
      assert.deepEqual(Object.keys(m), ['t', 'x', 'y', 'monitor']);
      assert.ok(Math.abs(m.x - 0.5) < 0.01 && Math.abs(m.y - 0.5) < 0.01, JSON.stringify(m));
    }
    const rest = got.filter((x) => !/"t":"(m|ping)"/.test(x));
    assert.deepEqual(rest, [
      '{"t":"quality","x":0,"y":0,"monitor":0,"quality":"auto"}',
      '{"t":"pointer","x":0,"y":0,"monitor":0}',
      '{"t":"b","x":0,"y":0,"d":true,"monitor":0}',
      '{"t":"b","x":0,"y":0,"monitor":0}',
      '{"t":"k","x":0,"y":0,"d":true,"vk":46,"monitor":0}',
      '{"t":"k","x":0,"y":0,"vk":46,"monitor":0}',
      '{"t":"monitor","x":0,"y":0,"monitor":1}',
      '{"t":"quality","x":0,"y":0,"monitor":0,"quality":"smoother"}',
      sas,
    ]);

    await page.click('#leave');
    await agentPage.waitForFunction(() => window.fake.got.some((x) => JSON.parse(x).t === 'bye'), null,
      { timeout: WAIT_MS });
    a.peer.forward = null;
    assert.deepEqual(errors, []);
    await agentPage.close();
    await close();
    await a.peer.close();
  });

  test("after the agent's goodbye the page still hears the rejected that follows, then leaves", async () => {
    const { a, joined, agentPage, page, errors, close } = await connectFake();
    await page.waitForFunction(() => window.viewer.inputState === 'open', null, { timeout: 3 * WAIT_MS });
    const reason = 'The person at the PC ended the session.';
    await agentPage.evaluate((text) => window.fake.send({ t: 'bye', text }), reason);
    await page.waitForFunction(() => window.viewer.ended, null, { timeout: WAIT_MS });
    let status = await read(page);
    assert.equal(status.bye, reason);
    assert.equal(status.connectionState, 'closed');

    a.peer.forward = null;
    a.peer.send({ type: 'rejected', viewer: joined.viewer, message: reason });
    await page.waitForFunction(() => window.viewer.rejected, null, { timeout: WAIT_MS });
    status = await read(page);
    assert.equal(status.message, reason);
    let next;
    do next = await a.peer.next(); while (next.type === 'candidate');
    assert.deepEqual(next, { type: 'peer-left', viewer: joined.viewer }, 'the page left the room');
    assert.deepEqual(errors, []);
    await agentPage.close();
    await close();
    await a.peer.close();
  });

  test('a code that opens no room is reported on the page', async () => {
    const { page, errors, close } = await open('000000000');
    await page.waitForFunction(() => window.viewer.message !== '', null, { timeout: WAIT_MS });
    const status = await read(page);
    assert.equal(status.message, 'No PC is waiting with this code.');
    assert.equal(status.joined, false);
    assert.equal(await page.isVisible('#retry'), true);
    assert.deepEqual(errors, []);
    await close();
  });

  test('the buttons follow the live session; files go to the PC (chosen or dropped) and one comes back as a download', async () => {
    const { a, agentPage, page, errors, close } = await connectFake();
    assert.equal(await page.isDisabled('#send-file'), true, 'no files before the session is live');
    await page.waitForFunction(() => window.viewer.filesLive, null, { timeout: 3 * WAIT_MS });
    assert.equal(await page.isDisabled('#send-file'), false);
    assert.equal(await page.isDisabled('#get-file'), false);

    // To the PC, through the file input the button opens: the bytes cross a
    // real data channel in 16 KiB messages and the PC's name is shown.
    const up = crypto.randomBytes(300 * 1024 + 7);
    await page.setInputFiles('#file-input', { name: 'report.pdf', mimeType: 'application/pdf', buffer: up });
    await page.waitForFunction(() => window.viewer.transfers[0]?.state === 'done', null, { timeout: WAIT_MS });
    const [sent] = await agentPage.evaluate(() => window.fake.files.got);
    assert.equal(sent.name, 'report.pdf');
    assert.equal(sent.sha256, sha(up));
    assert.ok(Buffer.from(sent.base64, 'base64').equals(up));
    const row = page.locator('#transfers tbody tr').first();
    assert.equal(await row.locator('td.state').textContent(), 'Saved on the PC as report (1).pdf');

    // A file dropped on the picture goes the same way.
    const dropped = crypto.randomBytes(40000);
    const dataTransfer = await page.evaluateHandle((b64) => {
      const dt = new DataTransfer();
      dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'dropped.txt'));
      return dt;
    }, dropped.toString('base64'));
    await page.dispatchEvent('#stage', 'drop', { dataTransfer });
    await page.waitForFunction(() => window.viewer.transfers[1]?.state === 'done', null, { timeout: WAIT_MS });
    const [, landed] = await agentPage.evaluate(() => window.fake.files.got);
    assert.equal(landed.name, 'dropped.txt');
    assert.ok(Buffer.from(landed.base64, 'base64').equals(dropped));

    // From the PC: get, picking, the offer, and the browser's download.
    const down = crypto.randomBytes(200 * 1024 + 3);
    await page.click('#get-file');
    await page.waitForFunction(() => window.viewer.transfers[2]?.state === 'picking', null, { timeout: WAIT_MS });
    const get = (await agentPage.evaluate(() => window.fake.files.texts)).find((m) => m.t === 'get');
    const saving = page.waitForEvent('download', { timeout: WAIT_MS });
    await agentPage.evaluate(([id, b64, digest]) => window.fake.files.offer(id, 'notes.txt', b64, digest),
      [get.id, down.toString('base64'), sha(down)]);
    const download = await saving;
    assert.equal(download.suggestedFilename(), 'notes.txt');
    assert.ok(fs.readFileSync(await download.path()).equals(down), 'the download holds the bytes');
    const t = (await read(page)).transfers[2];
    assert.deepEqual([t.dir, t.state, t.gotSha256, t.msg], ['down', 'done', sha(down), 'Received notes.txt']);

    await page.click('#leave');
    await page.waitForFunction(() => !window.viewer.filesLive, null, { timeout: WAIT_MS });
    assert.equal(await page.isDisabled('#send-file'), true);
    assert.equal(await page.isDisabled('#get-file'), true);
    a.peer.forward = null;
    assert.deepEqual(errors, []);
    await agentPage.close();
    await close();
    await a.peer.close();
  });
});
