// The rooms of the signalling server and the relay between an agent and the
// viewers of its room. Transport-free: a connection is any object with
// send(text), close(code, reason) and terminate(); the server wires WebSocket
// connections to it.
import crypto from 'node:crypto';

// Largest message the agent reads; nothing longer is ever sent to it.
export const AGENT_READ_LIMIT = 262144;
// Largest message taken from each side. A viewer's message grows by the
// viewer id on its way to the agent, so its limit is well below the agent's.
export const AGENT_MESSAGE_LIMIT = 262144;
export const VIEWER_MESSAGE_LIMIT = 131072;
const NAME_LIMIT = 100;

// WebSocket close codes of this server (4000-4999 are free for applications).
export const CLOSE = {
  normal: 1000,
  replaced: 4001,
  badRequest: 4400,
  noRoom: 4404,
  roomClosed: 4410,
};

const SUPPORT_CODE = /^\d{9}$/;

function newCode(taken) {
  for (;;) {
    const code = String(crypto.randomInt(100000000, 1000000000));
    if (!taken.has(code)) return code;
  }
}

function newToken() {
  return crypto.randomBytes(24).toString('base64url');
}

function newViewerID() {
  return `v-${crypto.randomBytes(6).toString('hex')}`;
}

// Parses one text message into an object with a text "type", or returns an
// error sentence for the sender.
function parse(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return { error: 'The message is not valid JSON.' };
  }
  if (message === null || typeof message !== 'object' || Array.isArray(message)) {
    return { error: 'The message is not a JSON object.' };
  }
  if (typeof message.type !== 'string' || message.type === '') {
    return { error: 'The message has no type.' };
  }
  return { message };
}

const isText = (v) => typeof v === 'string';
const isOptText = (v) => v === undefined || v === null || typeof v === 'string';

// The four keys of an RTCIceCandidateInit, checked so that what reaches the
// agent always reads as a candidate; null when the value is not one.
function candidateInit(c) {
  if (c === null || typeof c !== 'object' || Array.isArray(c) || !isText(c.candidate)) return null;
  if (!isOptText(c.sdpMid) || !isOptText(c.usernameFragment)) return null;
  const index = c.sdpMLineIndex;
  if (index !== undefined && index !== null &&
      !(Number.isInteger(index) && index >= 0 && index <= 65535)) {
    return null;
  }
  return {
    candidate: c.candidate,
    sdpMid: c.sdpMid ?? null,
    sdpMLineIndex: index ?? null,
    usernameFragment: c.usernameFragment ?? null,
  };
}

function cleanName(v) {
  if (typeof v !== 'string') return '';
  return v.trim().slice(0, NAME_LIMIT);
}

export class Hub {
  // options: ice (list of RTCIceServer), lanOnlyAll (null or list of ranges),
  // lanOnlyFor (Map technician name -> list of ranges), roomGraceMs, log.
  constructor(options = {}) {
    this.ice = options.ice ?? [];
    this.lanOnlyAll = options.lanOnlyAll ?? null;
    this.lanOnlyFor = options.lanOnlyFor ?? new Map();
    this.roomGraceMs = options.roomGraceMs ?? 120000;
    this.log = options.log ?? (() => {});
    this.rooms = new Map();    // code -> room
    this.byToken = new Map();  // resume token -> room
  }

  // The LAN-only ranges for a technician, or null when the viewer is not
  // held to the local network.
  lanRangesFor(technician) {
    if (this.lanOnlyFor.has(technician)) return this.lanOnlyFor.get(technician);
    return this.lanOnlyAll;
  }

  // ---- agents ----

  // An agent dialled with the given query parameters (a URLSearchParams).
  // Returns the handler of its messages and of its close.
  agentConnected(conn, query) {
    const token = query.get('resume') ?? '';
    let room = token ? this.byToken.get(token) : undefined;
    if (room) {
      clearTimeout(room.graceTimer);
      room.graceTimer = undefined;
      if (room.agent) {
        this.log(`room ${room.code}: agent connection replaced`);
        room.agent.close(CLOSE.replaced, 'replaced by a newer connection');
      }
      this.log(`room ${room.code}: agent resumed`);
    } else {
      room = {
        code: newCode(this.rooms),
        resume: newToken(),
        caps: query.get('caps') ?? '',
        agent: null,
        viewers: new Map(),  // id -> viewer, in join order
        latest: null,        // id of the viewer last announced to the agent
        graceTimer: undefined,
      };
      this.rooms.set(room.code, room);
      this.byToken.set(room.resume, room);
      this.log(`room ${room.code}: opened`);
    }
    room.agent = conn;
    this.toAgent(room, { type: 'hello', code: room.code, resume: room.resume });
    this.catchUp(room);
    return {
      message: (text) => this.onAgentMessage(room, conn, text),
      close: () => this.onAgentClose(room, conn),
    };
  }

  // Tells a returning agent what happened to its viewers while it was away.
  catchUp(room) {
    if (room.latest !== null && !room.viewers.has(room.latest)) {
      this.toAgent(room, { type: 'peer-left', viewer: room.latest });
      room.latest = null;
    }
    for (const v of room.viewers.values()) {
      if (!v.announced) this.announce(room, v);
    }
  }

  onAgentMessage(room, conn, text) {
    if (room.agent !== conn) return;  // a replaced connection
    const { message, error } = parse(text);
    if (error) {
      this.toAgent(room, { type: 'error', message: error });
      return;
    }
    switch (message.type) {
      case 'leave':
        this.log(`room ${room.code}: the agent left`);
        this.closeRoom(room, 'The PC left the session.');
        return;
      case 'accepted':
      case 'rejected':
      case 'answer':
      case 'candidate':
        break;
      default:
        this.toAgent(room, { type: 'error', message: `Unknown message type ${JSON.stringify(message.type)}.` });
        return;
    }
    if (!isText(message.viewer) || message.viewer === '') {
      this.toAgent(room, { type: 'error', message: `The ${message.type} message names no viewer.` });
      return;
    }
    let out;
    switch (message.type) {
      case 'accepted':
        out = { type: 'accepted' };
        break;
      case 'rejected':
        out = { type: 'rejected' };
        if (isText(message.message) && message.message !== '') out.message = message.message;
        break;
      case 'answer':
        if (!isText(message.sdp) || message.sdp === '') {
          this.toAgent(room, { type: 'error', message: 'The answer has no SDP.' });
          return;
        }
        out = { type: 'answer', sdp: message.sdp };
        break;
      case 'candidate': {
        const c = candidateInit(message.candidate);
        if (!c) {
          this.toAgent(room, { type: 'error', message: 'The candidate is not an ICE candidate.' });
          return;
        }
        out = { type: 'candidate', candidate: c };
        break;
      }
    }
    const v = room.viewers.get(message.viewer);
    // A viewer that has just left is a normal race: the message is dropped.
    if (!v) {
      this.log(`room ${room.code}: ${message.type} for a viewer that is not here`);
      return;
    }
    send(v.conn, out);
  }

  onAgentClose(room, conn) {
    if (room.agent !== conn) return;
    room.agent = null;
    if (!this.rooms.has(room.code)) return;
    this.log(`room ${room.code}: agent disconnected; the room waits ${this.roomGraceMs} ms`);
    room.graceTimer = setTimeout(() => {
      this.log(`room ${room.code}: the agent did not come back`);
      this.closeRoom(room, 'The PC lost its connection to the server.');
    }, this.roomGraceMs);
    room.graceTimer.unref?.();
  }

  // ---- viewers ----

  // A viewer dialled with the given query parameters. Returns the handler of
  // its messages and of its close, or null when it was turned away.
  viewerConnected(conn, query) {
    const code = (query.get('code') ?? '').replace(/\s+/g, '');
    const room = SUPPORT_CODE.test(code) ? this.rooms.get(code) : undefined;
    if (!room) {
      refuse(conn, CLOSE.noRoom, 'No PC is waiting with this code.');
      return null;
    }
    const technician = cleanName(query.get('name'));
    if (technician === '') {
      refuse(conn, CLOSE.badRequest, 'A technician name is needed.');
      return null;
    }
    const ranges = this.lanRangesFor(technician);
    const v = {
      id: newViewerID(),
      technician,
      company: cleanName(query.get('company')),
      lanOnly: ranges !== null,
      lanAllow: ranges ?? [],
      conn,
      announced: false,
    };
    room.viewers.set(v.id, v);
    this.log(`room ${room.code}: viewer ${v.id} joined${v.lanOnly ? ' (LAN-only)' : ''}`);
    const joined = { type: 'joined', viewer: v.id };
    if (!v.lanOnly && this.ice.length > 0) joined.ice = this.ice;
    if (v.lanOnly) joined.lanOnly = true;
    send(conn, joined);
    if (room.agent) this.announce(room, v);
    return {
      message: (text) => this.onViewerMessage(room, v, text),
      close: () => this.onViewerClose(room, v),
    };
  }

  announce(room, v) {
    const m = { type: 'peer-joined', viewer: v.id, technician: v.technician };
    if (v.company !== '') m.company = v.company;
    if (v.lanOnly) {
      m.lanOnly = true;
      if (v.lanAllow.length > 0) m.lanAllow = v.lanAllow;
    } else if (this.ice.length > 0) {
      m.ice = this.ice;
    }
    v.announced = true;
    room.latest = v.id;
    this.toAgent(room, m);
  }

  onViewerMessage(room, v, text) {
    if (!room.viewers.has(v.id)) return;
    const { message, error } = parse(text);
    if (error) {
      send(v.conn, { type: 'error', message: error });
      return;
    }
    let out;
    switch (message.type) {
      case 'leave':
        this.removeViewer(room, v);
        v.conn.close(CLOSE.normal, 'left');
        return;
      case 'offer':
        if (!isText(message.sdp) || message.sdp === '') {
          send(v.conn, { type: 'error', message: 'The offer has no SDP.' });
          return;
        }
        out = { type: 'offer', sdp: message.sdp, viewer: v.id };
        break;
      case 'candidate': {
        const c = candidateInit(message.candidate);
        if (!c) {
          send(v.conn, { type: 'error', message: 'The candidate is not an ICE candidate.' });
          return;
        }
        out = { type: 'candidate', candidate: c, viewer: v.id };
        break;
      }
      default:
        send(v.conn, { type: 'error', message: `Unknown message type ${JSON.stringify(message.type)}.` });
        return;
    }
    if (!room.agent || !v.announced) {
      send(v.conn, { type: 'error', message: 'The PC is not connected right now.' });
      return;
    }
    if (!this.toAgent(room, out)) {
      send(v.conn, { type: 'error', message: 'The message is too large.' });
    }
  }

  onViewerClose(room, v) {
    this.removeViewer(room, v);
  }

  removeViewer(room, v) {
    if (room.viewers.get(v.id) !== v) return;
    room.viewers.delete(v.id);
    this.log(`room ${room.code}: viewer ${v.id} left`);
    // The agent holds only the viewer it was told of last; an earlier one has
    // already been replaced there.
    if (room.agent && room.latest === v.id) {
      this.toAgent(room, { type: 'peer-left', viewer: v.id });
      room.latest = null;
    }
  }

  // ---- rooms ----

  toAgent(room, message) {
    if (!room.agent) return false;
    return send(room.agent, message, AGENT_READ_LIMIT);
  }

  closeRoom(room, reason) {
    if (this.rooms.get(room.code) !== room) return;
    this.rooms.delete(room.code);
    this.byToken.delete(room.resume);
    clearTimeout(room.graceTimer);
    for (const v of room.viewers.values()) {
      send(v.conn, { type: 'peer-left', message: reason });
      v.conn.close(CLOSE.roomClosed, 'room closed');
    }
    room.viewers.clear();
    if (room.agent) {
      const agent = room.agent;
      room.agent = null;
      agent.close(CLOSE.normal, 'room closed');
    }
    this.log(`room ${room.code}: closed`);
  }

  closeAll() {
    for (const room of [...this.rooms.values()]) this.closeRoom(room, 'The server is shutting down.');
  }

  // ---- administration (test mode) ----

  list() {
    return [...this.rooms.values()].map((room) => ({
      code: room.code,
      agent: room.agent !== null,
      caps: room.caps,
      viewers: [...room.viewers.values()].map((v) => ({
        id: v.id,
        technician: v.technician,
        company: v.company,
        lanOnly: v.lanOnly,
        announced: v.announced,
      })),
    }));
  }

  // Each returns null on success or { status, error } for the caller.
  adminSend(code, message) {
    const room = this.rooms.get(code);
    if (!room) return { status: 404, error: 'no such room' };
    if (!room.agent) return { status: 409, error: 'the agent is not connected' };
    if (!this.toAgent(room, message)) return { status: 413, error: 'message too large' };
    return null;
  }

  adminDrop(code) {
    const room = this.rooms.get(code);
    if (!room) return { status: 404, error: 'no such room' };
    if (!room.agent) return { status: 409, error: 'the agent is not connected' };
    room.agent.terminate();
    return null;
  }

  adminClose(code) {
    const room = this.rooms.get(code);
    if (!room) return { status: 404, error: 'no such room' };
    this.closeRoom(room, 'The server closed the room.');
    return null;
  }
}

// Sends one message as JSON followed by a line feed. Returns false when it is
// longer than limit and was not sent.
function send(conn, message, limit = Infinity) {
  const text = `${JSON.stringify(message)}\n`;
  if (Buffer.byteLength(text) > limit) return false;
  conn.send(text);
  return true;
}

function refuse(conn, code, sentence) {
  send(conn, { type: 'error', message: sentence });
  conn.close(code, sentence.slice(0, 100));
}

export { send };
