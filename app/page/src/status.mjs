// The status pill and the hint line as plain functions of a snapshot of the page's state:
// the first rule that applies wins.

export function pillText(s) {
  if (s.needPw) return 'Password';
  if (!s.open) return s.sinceLoad < 6000 ? 'Connecting' : 'Offline';
  if (s.live) return 'Live';
  if (s.running && s.flowing) return 'Paused';
  if (s.running) return 'Standby';
  return 'Ready';
}

export function hintText(s) {
  const open = s.open;
  if (s.needPw) return 'This session needs a password. Ask the studio for it.';
  if (s.sessionFull && !open) return 'This session is full (10 listeners). You’ll join automatically as soon as a place opens.';
  if (s.locked && open) return 'The studio needs to sign in to RuvoStream before this can play.';
  if (s.qNote) return s.qNote;
  if (s.micNote) return s.micNote;
  if (s.camNote) return s.camNote;
  if (s.hostMuted && open) return 'The studio muted your mic. You can still hear everyone and use the chat.';
  if (s.ios && open && s.talkOK && !s.talkArmed && !s.talkNow && !s.micOpen && !s.talkTried) return 'Tap Talk to speak to the studio.';
  if (s.camOn && open) return 'Your camera is on. The studio can see you.';
  if (s.talkNow && open) return s.micOpen ? 'Go ahead, the studio hears you. The mic closes when you stop talking.' : 'Opening your mic…';
  if (s.talkArmed && open) {
    if (s.micOpen) return 'Your mic is live.';
    if (s.musicOn && s.talkPlay) return 'Your mic is paused while the music plays, so the mix stays clean. Want to say something? Tap "Tap to talk".';
    if (s.abSet) return 'Your mic is paused while the music (A or B) plays. It opens again when both are stopped.';
    return 'Your mic is paused while the music plays, so the mix stays clean. It opens again when the music stops.';
  }
  if (!open) return s.https ? 'This session is not live right now. Ask for a fresh link.'
    : 'Looking for RuvoStream on your computer. Keep the plugin open in your session.';
  if (s.running && !s.flowing) return 'Connected. Press play in your session to hear it.';
  return '';
}
