import assert from 'node:assert/strict';
import { test } from 'node:test';

import { contentRect, controlJSON, pictureFraction, wheelUnits } from '../viewer/control.js';
import { vkForCode } from '../viewer/keymap.js';

test('control messages carry t, x, y and monitor always and the rest only when set', () => {
  const cases = [
    [{ t: 'bye' }, '{"t":"bye","x":0,"y":0,"monitor":0}'],
    [{ t: 'm', x: 0.25, y: 1 }, '{"t":"m","x":0.25,"y":1,"monitor":0}'],
    [{ t: 'b', b: 0, d: true }, '{"t":"b","x":0,"y":0,"d":true,"monitor":0}'],
    [{ t: 'b', b: 2, d: false }, '{"t":"b","x":0,"y":0,"b":2,"monitor":0}'],
    [{ t: 'k', vk: 46, d: true }, '{"t":"k","x":0,"y":0,"d":true,"vk":46,"monitor":0}'],
    [{ t: 'w', dy: -120 }, '{"t":"w","x":0,"y":0,"dy":-120,"monitor":0}'],
    [{ t: 'ping', ts: 12.5 }, '{"t":"ping","x":0,"y":0,"ts":12.5,"monitor":0}'],
    [{ t: 'monitor', monitor: 1 }, '{"t":"monitor","x":0,"y":0,"monitor":1}'],
    [{ t: 'pointer', show: true }, '{"t":"pointer","x":0,"y":0,"monitor":0,"show":true}'],
    [{ t: 'quality', quality: 'sharper' }, '{"t":"quality","x":0,"y":0,"monitor":0,"quality":"sharper"}'],
  ];
  for (const [fields, want] of cases) assert.equal(controlJSON(fields), want);
});

test('browser key names map to Windows virtual-key codes', () => {
  const cases = {
    KeyA: 65, KeyZ: 90, Digit0: 48, Digit9: 57, F1: 112, F12: 123, F24: 135,
    Numpad0: 96, Numpad9: 105, NumpadDivide: 111, NumpadEnter: 13, Enter: 13,
    Delete: 46, Insert: 45, ArrowLeft: 37, ArrowDown: 40, PageUp: 33, Home: 36,
    ShiftRight: 16, ControlLeft: 17, AltRight: 18, MetaLeft: 91, ContextMenu: 93,
    Escape: 27, Space: 32, Backspace: 8, Tab: 9, Semicolon: 186, Quote: 222,
    Unidentified: 0, '': 0, toString: 0,
  };
  for (const [code, vk] of Object.entries(cases)) assert.equal(vkForCode(code), vk, code);
});

test('pointer positions become fractions of the letterboxed picture', () => {
  // A 1920x1080 picture in a 1000x1000 box: 1000x562.5, centred vertically.
  const r = contentRect(1000, 1000, 1920, 1080);
  assert.deepEqual(r, { left: 0, top: 218.75, width: 1000, height: 562.5 });
  const cases = [
    [[0, 218.75], { x: 0, y: 0, inside: true }],
    [[1000, 781.25], { x: 1, y: 1, inside: true }],
    [[250, 500], { x: 0.25, y: 0.5, inside: true }],
    [[500, 100], { x: 0.5, y: 0, inside: false }],
    [[-10, 900], { x: 0, y: 1, inside: false }],
  ];
  for (const [[px, py], want] of cases) assert.deepEqual(pictureFraction(px, py, r), want, `${px},${py}`);
  assert.equal(pictureFraction(5, 5, contentRect(100, 100, 0, 0)).inside, false, 'no picture yet');
});

test('wheel events become Windows wheel units, positive away from the user', () => {
  const cases = [
    [100, 0, -120], [-100, 0, 120], [3, 1, -120], [-1, 2, 120], [0, 0, 0], [1e12, 0, -2147483648],
  ];
  for (const [deltaY, mode, want] of cases) assert.equal(wheelUnits(deltaY, mode), want, `${deltaY}/${mode}`);
});
