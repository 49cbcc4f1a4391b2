// The status pill and the hint line: the first rule that applies wins.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pillText, hintText } from '../../app/page/src/status.mjs';

const base = { open: true, flowing: false, live: false, running: false, sinceLoad: 10000, https: true, ios: false,
  needPw: false, sessionFull: false, locked: false, qNote: '', micNote: '', camNote: '', hostMuted: false, talkOK: true,
  talkArmed: false, talkNow: false, talkTried: false, micOpen: false, camOn: false, musicOn: false, talkPlay: true, abSet: false };

test('pill', () => {
  const cases = [
    [{ needPw: true, open: false }, 'Password'],
    [{ open: false, sinceLoad: 5999 }, 'Connecting'],
    [{ open: false, sinceLoad: 6000 }, 'Offline'],
    [{ live: true, running: true, flowing: true }, 'Live'],
    [{ running: true, flowing: true }, 'Paused'],
    [{ running: true }, 'Standby'],
    [{}, 'Ready'],
  ];
  for (const [s, want] of cases) assert.equal(pillText({ ...base, ...s }), want, JSON.stringify(s));
});

test('hint', () => {
  const cases = [
    [{ needPw: true, locked: true }, 'This session needs a password. Ask the studio for it.'],
    [{ sessionFull: true, open: false }, /This session is full/],
    [{ sessionFull: true }, ''],
    [{ locked: true, qNote: 'q' }, /sign in to RuvoStream/],
    [{ qNote: 'q', micNote: 'm' }, 'q'],
    [{ micNote: 'm', camNote: 'c' }, 'm'],
    [{ hostMuted: true, camOn: true }, /muted your mic/],
    [{ ios: true }, 'Tap Talk to speak to the studio.'],
    [{ ios: true, talkTried: true }, ''],
    [{ camOn: true, talkNow: true }, 'Your camera is on. The studio can see you.'],
    [{ talkNow: true }, 'Opening your mic…'],
    [{ talkNow: true, micOpen: true }, /Go ahead/],
    [{ talkArmed: true, micOpen: true }, 'Your mic is live.'],
    [{ talkArmed: true, musicOn: true }, /Tap "Tap to talk"\.$/],
    [{ talkArmed: true, musicOn: true, talkPlay: false, abSet: true }, /\(A or B\)/],
    [{ talkArmed: true, musicOn: true, talkPlay: false }, /opens again when the music stops/],
    [{ open: false }, 'This session is not live right now. Ask for a fresh link.'],
    [{ open: false, https: false }, 'Looking for RuvoStream on your computer. Keep the plugin open in your session.'],
    [{ running: true }, 'Connected. Press play in your session to hear it.'],
    [{ running: true, flowing: true }, ''],
  ];
  for (const [s, want] of cases) {
    const got = hintText({ ...base, ...s });
    if (want instanceof RegExp) assert.match(got, want, JSON.stringify(s));
    else assert.equal(got, want, JSON.stringify(s));
  }
});
