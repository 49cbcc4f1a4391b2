// The page's main script: wires the parts together, draws once, opens the main connection at
// once and runs the animation loop (meters every second frame, the status tick every 250 ms).
import { S, H } from './state.mjs';
import { render, statusTick, wireUi } from './ui.mjs';
import { connect } from './net.mjs';
import { wireSound, meterFrame, positionTick } from './sound.mjs';
import { wireTalk } from './talk.mjs';
import { wirePictures } from './pictures.mjs';
import { wireCall } from './call.mjs';

wireUi();
wireSound();
wireTalk();
wirePictures();
wireCall();
render();
connect();

let odd = false;
let lastTick = 0;
function frame(now) {
  odd = !odd;
  if (odd) meterFrame(now);
  if (now - lastTick >= 250) {
    lastTick = now;
    statusTick(now);
    positionTick(now);
  }
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
H.state = S;
