import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';

import { adminRequest, agent, Peer, startServer, viewer } from './support.js';

const STUN = 'stun:127.0.0.1:3478';

describe('signalling server in test mode', () => {
  let server;
  before(async () => {
    server = await startServer([
      '--test', '--ice', STUN,
      '--lan-only-for', 'Lan Tech=10.0.0.0/8, 192.168.1.0/24',
      '--lan-only-for', 'Rangeless=',
    ]);
  });
  after(async () => {
    const how = await server.stop();
    assert.deepEqual(how, { code: 0, signal: null }, 'SIGTERM ends the server cleanly');
  });

  test('an agent gets a fresh 9-digit code and resume token', async () => {
    const a = await agent(server);
    const b = await agent(server);
    for (const { hello } of [a, b]) {
      assert.match(hello.code, /^\d{9}$/);
      assert.ok(hello.resume.length >= 16);
    }
    assert.notEqual(a.hello.code, b.hello.code);
    assert.notEqual(a.hello.resume, b.hello.resume);
    await a.peer.close();
    await b.peer.close();
  });

  test('a redial with the resume token returns to the same room', async () => {
    const first = await agent(server);
    const v = await viewer(server, first.hello.code);
    await first.peer.next('peer-joined');
    await first.peer.close();

    const again = await agent(server, `&resume=${encodeURIComponent(first.hello.resume)}`);
    assert.equal(again.hello.code, first.hello.code);
    assert.equal(again.hello.resume, first.hello.resume);
    // The viewer was announced before; it is not announced again.
    v.peer.send({ type: 'offer', sdp: 'v=0 after resume' });
    assert.equal((await again.peer.next('offer')).sdp, 'v=0 after resume');

    const stranger = await agent(server, '&resume=not-a-token');
    assert.notEqual(stranger.hello.code, first.hello.code);
    await Promise.all([again.peer.close(), stranger.peer.close(), v.peer.close()]);
  });

  test('a viewer that joins while the agent is away is announced when it returns', async () => {
    const first = await agent(server);
    await first.peer.close();
    const v = await viewer(server, first.hello.code, 'Late Tech');
    const back = await agent(server, `&resume=${encodeURIComponent(first.hello.resume)}`);
    const joined = await back.peer.next('peer-joined');
    assert.equal(joined.viewer, v.id);
    assert.equal(joined.technician, 'Late Tech');
    await Promise.all([back.peer.close(), v.peer.close()]);
  });

  test('messages are routed between the agent and the viewer it names', async () => {
    const a = await agent(server);
    const v = await viewer(server, a.hello.code, 'Ann Tech', 'Acme Support');
    const joined = await a.peer.next('peer-joined');
    assert.deepEqual(joined, {
      type: 'peer-joined', viewer: v.id, technician: 'Ann Tech', company: 'Acme Support',
      ice: [{ urls: [STUN] }],
    });
    assert.deepEqual(v.joined.ice, [{ urls: [STUN] }]);

    const cand = { candidate: 'candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host', sdpMid: '0', sdpMLineIndex: 0 };
    v.peer.send({ type: 'offer', sdp: 'v=0 offer' });
    v.peer.send({ type: 'candidate', candidate: cand });
    assert.deepEqual(await a.peer.next('offer'), { type: 'offer', sdp: 'v=0 offer', viewer: v.id });
    assert.deepEqual(await a.peer.next('candidate'), {
      type: 'candidate', candidate: { ...cand, usernameFragment: null }, viewer: v.id,
    });

    a.peer.send({ type: 'accepted', viewer: v.id });
    a.peer.send({ type: 'answer', sdp: 'v=0 answer', viewer: v.id });
    a.peer.send({ type: 'candidate', candidate: { ...cand, usernameFragment: 'u' }, viewer: v.id });
    a.peer.send({ type: 'rejected', viewer: v.id, message: 'No connection came in time.' });
    assert.deepEqual(await v.peer.next('accepted'), { type: 'accepted' });
    assert.deepEqual(await v.peer.next('answer'), { type: 'answer', sdp: 'v=0 answer' });
    assert.deepEqual((await v.peer.next('candidate')).candidate, { ...cand, usernameFragment: 'u' });
    assert.deepEqual(await v.peer.next('rejected'), { type: 'rejected', message: 'No connection came in time.' });

    await v.peer.close();
    assert.deepEqual(await a.peer.next('peer-left'), { type: 'peer-left', viewer: v.id });
    await a.peer.close();
  });

  test('only the viewer the agent holds brings "peer-left"', async () => {
    const a = await agent(server);
    const first = await viewer(server, a.hello.code, 'First');
    await a.peer.next('peer-joined');
    const second = await viewer(server, a.hello.code, 'Second');
    assert.equal((await a.peer.next('peer-joined')).viewer, second.id);
    // The first viewer was replaced on the agent; its leaving says nothing.
    first.peer.send({ type: 'leave' });
    assert.equal(await first.peer.waitClosed(), 1000);
    second.peer.send({ type: 'leave' });
    assert.deepEqual(await a.peer.next(), { type: 'peer-left', viewer: second.id });
    await a.peer.close();
  });

  test('"leave" from the agent closes the room', async () => {
    const a = await agent(server);
    const v = await viewer(server, a.hello.code);
    await a.peer.next('peer-joined');
    a.peer.send('{"type":"leave"}\n');
    assert.equal((await v.peer.next('peer-left')).message, 'The PC left the session.');
    assert.equal(await v.peer.waitClosed(), 4410);
    assert.equal(await a.peer.waitClosed(), 1000);

    const { body } = await adminRequest(server, 'GET', '/admin/rooms');
    assert.ok(!body.rooms.some((r) => r.code === a.hello.code));
    const again = await agent(server, `&resume=${encodeURIComponent(a.hello.resume)}`);
    assert.notEqual(again.hello.code, a.hello.code, 'the old token no longer opens the room');
    await again.peer.close();
  });

  test('LAN-only settings reach "peer-joined" for the named technician only', async () => {
    const a = await agent(server);
    const cases = [
      { name: 'Lan Tech', want: { lanOnly: true, lanAllow: ['10.0.0.0/8', '192.168.1.0/24'] } },
      { name: 'Rangeless', want: { lanOnly: true } },
      { name: 'Other Tech', want: { ice: [{ urls: [STUN] }] } },
    ];
    for (const c of cases) {
      const v = await viewer(server, a.hello.code, c.name, '');
      const joined = await a.peer.next('peer-joined');
      assert.deepEqual(joined, { type: 'peer-joined', viewer: v.id, technician: c.name, ...c.want }, c.name);
      assert.equal(v.joined.lanOnly, c.want.lanOnly, c.name);
      assert.equal(v.joined.ice !== undefined, !c.want.lanOnly, `${c.name}: ICE servers only without LAN-only`);
      await v.peer.close();
      await a.peer.next('peer-left');
    }
    await a.peer.close();
  });

  test('the admin endpoint lists rooms and drives the agent', async () => {
    const a = await agent(server);
    const v = await viewer(server, a.hello.code, 'Ann Tech', 'Acme Support');
    await a.peer.next('peer-joined');
    const code = a.hello.code;

    const list = await adminRequest(server, 'GET', '/admin/rooms');
    assert.equal(list.status, 200);
    const room = list.body.rooms.find((r) => r.code === code);
    assert.equal(room.agent, true);
    assert.equal(room.caps, 'lan1');
    assert.deepEqual(room.viewers.map((x) => [x.id, x.technician, x.company]), [[v.id, 'Ann Tech', 'Acme Support']]);

    assert.equal((await adminRequest(server, 'POST', `/admin/rooms/${code}/error`, { message: 'Server busy.' })).status, 200);
    assert.deepEqual(await a.peer.next(), { type: 'error', message: 'Server busy.' });
    assert.equal((await adminRequest(server, 'POST', `/admin/rooms/${code}/end`, { viewer: v.id })).status, 200);
    assert.deepEqual(await a.peer.next(), { type: 'end', viewer: v.id });
    assert.equal((await adminRequest(server, 'POST', `/admin/rooms/${code}/end`)).status, 200);
    assert.deepEqual(await a.peer.next(), { type: 'end' });
    assert.equal((await adminRequest(server, 'POST', `/admin/rooms/${code}/send`, { type: 'peer-left' })).status, 200);
    assert.deepEqual(await a.peer.next(), { type: 'peer-left' });

    assert.equal((await adminRequest(server, 'POST', `/admin/rooms/${code}/drop`)).status, 200);
    assert.equal(await a.peer.waitClosed(), 1006, 'dropped without a closing handshake');
    const listed = await adminRequest(server, 'GET', '/admin/rooms');
    assert.equal(listed.body.rooms.find((r) => r.code === code).agent, false);
    assert.equal((await adminRequest(server, 'POST', `/admin/rooms/${code}/error`, { message: 'x' })).status, 409);
    const back = await agent(server, `&resume=${encodeURIComponent(a.hello.resume)}`);
    assert.equal(back.hello.code, code);

    assert.equal((await adminRequest(server, 'POST', `/admin/rooms/${code}/close`)).status, 200);
    assert.equal(await back.peer.waitClosed(), 1000);
    assert.equal(await v.peer.waitClosed(), 4410);

    for (const [method, url, body, status] of [
      ['POST', '/admin/rooms/000000000/end', undefined, 404],
      ['POST', `/admin/rooms/${code}/nothing`, undefined, 404],
      ['GET', `/admin/rooms/${code}/end`, undefined, 405],
      ['POST', '/admin/rooms/000000000/send', { no: 'type' }, 400],
    ]) {
      assert.equal((await adminRequest(server, method, url, body)).status, status, `${method} ${url}`);
    }
  });

  test('bad input gets an error or a close, and the server keeps serving', async () => {
    const a = await agent(server);
    const v = await viewer(server, a.hello.code);
    await a.peer.next('peer-joined');
    const errors = [
      [a.peer, 'not json', 'The message is not valid JSON.'],
      [a.peer, '[1,2]', 'The message is not a JSON object.'],
      [a.peer, '{"type":5}', 'The message has no type.'],
      [a.peer, '{"type":"offer","sdp":"x","viewer":"v"}', 'Unknown message type "offer".'],
      [a.peer, '{"type":"accepted"}', 'The accepted message names no viewer.'],
      [a.peer, `{"type":"answer","viewer":"${v.id}"}`, 'The answer has no SDP.'],
      [a.peer, `{"type":"candidate","viewer":"${v.id}","candidate":{"candidate":"c","sdpMLineIndex":"0"}}`,
        'The candidate is not an ICE candidate.'],
      [v.peer, '{"type":"answer","sdp":"x"}', 'Unknown message type "answer".'],
      [v.peer, '{"type":"offer"}', 'The offer has no SDP.'],
      [v.peer, '{"type":"candidate","candidate":{"candidate":"c","sdpMLineIndex":70000}}',
        'The candidate is not an ICE candidate.'],
      [v.peer, Buffer.from('{"type":"offer","sdp":"x"}'), 'Messages must be text.'],
    ];
    for (const [peer, input, want] of errors) {
      peer.ws.send(input);
      assert.deepEqual(await peer.next(), { type: 'error', message: want }, String(input));
    }
    // A message for a viewer that is not in the room is dropped without a word.
    a.peer.send({ type: 'accepted', viewer: 'v-gone' });

    v.peer.send('x'.repeat(131073));
    assert.equal(await v.peer.waitClosed(), 1009, 'an oversized viewer message closes the connection');
    assert.equal((await a.peer.next()).type, 'peer-left', 'the agent got nothing for its dropped message');
    a.peer.send(`"${'x'.repeat(262144)}"`);
    assert.equal(await a.peer.waitClosed(), 1009);

    const turnedAway = [
      ['role=viewer&code=000000000&name=X', 'No PC is waiting with this code.', 4404],
      ['role=viewer&code=12345&name=X', 'No PC is waiting with this code.', 4404],
      [`role=viewer&code=${a.hello.code}&name=%20`, 'A technician name is needed.', 4400],
      ['role=admin', 'The role must be agent or viewer.', 4400],
      ['caps=lan1', 'The role must be agent or viewer.', 4400],
    ];
    for (const [query, want, code] of turnedAway) {
      const p = new Peer(server, query);
      assert.deepEqual(await p.next(), { type: 'error', message: want }, query);
      assert.equal(await p.waitClosed(), code, query);
    }
    const wrongPath = new Peer(server, 'role=agent', { path: '/other' });
    await assert.rejects(wrongPath.opened, /404/);

    const fine = await agent(server);
    assert.match(fine.hello.code, /^\d{9}$/);
    await fine.peer.close();
  });
});

describe('signalling server without test mode', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server.stop(); });

  test('serves the viewer page, no admin endpoint, no ICE servers', async () => {
    const page = await adminRequest(server, 'GET', '/');
    assert.equal(page.status, 200);
    assert.match(page.body, /<html/i);
    assert.equal((await adminRequest(server, 'GET', '/admin/rooms')).status, 404);

    const a = await agent(server);
    const v = await viewer(server, a.hello.code, 'Ann Tech', '');
    assert.deepEqual(await a.peer.next('peer-joined'), { type: 'peer-joined', viewer: v.id, technician: 'Ann Tech' });
    assert.equal(v.joined.ice, undefined);
    await Promise.all([v.peer.close(), a.peer.close()]);
  });

  test('the certificate is trusted through the CA file for 127.0.0.1 and localhost', async () => {
    for (const host of ['127.0.0.1', 'localhost']) {
      const p = new Peer(server, 'caps=lan1&role=agent', { host });
      assert.equal((await p.next('hello')).type, 'hello');
      await p.close();
    }
    const untrusted = new WebSocket(`wss://127.0.0.1:${server.port}/ws?role=agent`);
    await assert.rejects(new Promise((resolve, reject) => {
      untrusted.on('open', resolve);
      untrusted.on('error', reject);
    }), /self[- ]signed|unable to verify|certificate/i);
  });
});
