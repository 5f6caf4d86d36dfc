// The front panel's page: the display (clicks and drags are touches), the board's
// keys, and the status the panel polls.
#pragma once

// Holds the whole browser side as one string that the panel serves at "/", so the raw-string
// delimiter must never occur inside it. Two loops run independently: each frame's load or error
// requests the next after 200 ms, and status() re-arms itself 300 ms after each answer or failure.
// Clicks, keys and watch buttons only POST; their effect shows once a later poll brings it back.
// The script reads StatusJson's member names directly, so renaming "watch" there throws and shows
// "front panel stopped". Input and output masks carry point 1 in bit 0: 5 lights boxes 1 and 3, -1
// none.
inline constexpr char kPanelPage[] = R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Controller front panel</title>
<style>
body { margin: 0; font-family: sans-serif; background: #2b2b2b; color: #eee; }
#screen { position: absolute; left: 0; top: 0; width: 800px; height: 480px; cursor: crosshair; user-select: none; -webkit-user-drag: none; }
#side { position: absolute; top: 0; padding: 8px 14px; }
#side table { border-collapse: collapse; }
#side td, #side th { padding: 2px 8px 2px 0; white-space: nowrap; text-align: left; }
#watch input { width: 70px; }
#keys { position: absolute; left: 0; padding: 8px 0; }
#keys button { width: 64px; height: 36px; margin-right: 6px; }
.bad { color: #ff7070; } .good { color: #7fff7f; }
button.on { background: #7fff7f; }
</style></head>
<body>
<img id="screen" src="/frame.png" draggable="false" alt="display">
<div id="keys"></div>
<div id="side">
<table>
<tr><td>controller</td><td id="alive">?</td></tr>
<tr><td>mode</td><td id="mode">?</td></tr>
<tr><td>self-test</td><td id="selftest">?</td></tr>
<tr><td>%SR4</td><td id="sr4">?</td></tr>
<tr><td>%SR53..54</td><td id="fault">?</td></tr>
<tr><td>stored program</td><td id="stored">?</td></tr>
</table>
<table id="regs"></table>
<p>inputs %I1..%I12 (click to switch, slot 0's module)<br><span id="inputs"></span></p>
<p>outputs %Q1..%Q12<br><span id="outputs"></span></p>
<p>watch: <input id="watch-ref" size="12" placeholder="%R5, %Q2, IEC:REAL:2">
<button id="watch-add">add</button> <span id="watch-msg"></span></p>
<table id="watch"><tr><th>name</th><th>value</th><th>new value</th><th></th></tr></table>
<p>forces (held by the scan until released, by whichever tool): <span id="forces">none</span></p>
<div id="can"></div>
<p id="link"></p>
<p id="touch"></p>
</div>
<script>
const img = document.getElementById('screen');
// The frame's size: kept from the last loaded frame, since a frame still loading
// has no natural size.
let frameW = 800, frameH = 480, frameNo = 0;
function layout() {
  img.style.width = frameW + 'px';
  img.style.height = frameH + 'px';
  document.getElementById('side').style.left = frameW + 'px';
  document.getElementById('keys').style.top = frameH + 'px';
}
let lastFrameAt = Date.now();
function nextFrame() {
  lastFrameAt = Date.now();
  setTimeout(() => { img.src = '/frame.png?n=' + (++frameNo); }, 200);
}
// A frame request that never ends would stop the view: ask again after two seconds.
setInterval(() => { if (Date.now() - lastFrameAt > 2000) nextFrame(); }, 1000);
img.addEventListener('load', () => {
  if (img.naturalWidth) { frameW = img.naturalWidth; frameH = img.naturalHeight; }
  layout();
  nextFrame();
});
img.addEventListener('error', nextFrame);
layout();

// The last touch or key as the board took it (or why not).
function post(url) {
  return fetch(url, { method: 'POST' })
    .then(async r => { text('touch', url.slice(1) + ': ' + (await r.text())); })
    .catch(e => { text('touch', url.slice(1) + ': ' + e); });
}
let down = false, lastX = -1, lastY = -1;
function where(e) {
  const r = img.getBoundingClientRect();
  const x = Math.round((e.clientX - r.left) * frameW / (r.width || frameW));
  const y = Math.round((e.clientY - r.top) * frameH / (r.height || frameH));
  return [Math.min(Math.max(x, 0), frameW - 1), Math.min(Math.max(y, 0), frameH - 1)];
}
img.addEventListener('mousedown', e => {
  e.preventDefault();
  down = true;
  [lastX, lastY] = where(e);
  post('/touch?x=' + lastX + '&y=' + lastY);
});
img.addEventListener('mousemove', e => {
  if (!down) return;
  const [x, y] = where(e);
  if (Math.abs(x - lastX) + Math.abs(y - lastY) < 4) return;
  [lastX, lastY] = [x, y];
  post('/touch?x=' + x + '&y=' + y);
});
window.addEventListener('mouseup', () => {
  if (!down) return;
  down = false;
  post('/touch?x=' + lastX + '&y=' + lastY + '&up=1');
});

for (const k of ['sys', 'f1', 'f2', 'f3', 'f4', 'f5']) {
  const b = document.createElement('button');
  b.id = 'key-' + k;
  b.textContent = k.toUpperCase();
  b.addEventListener('mousedown', () => post('/key?name=' + k + '&action=press'));
  b.addEventListener('mouseup', () => post('/key?name=' + k + '&action=release'));
  b.addEventListener('mouseleave', e => { if (e.buttons) post('/key?name=' + k + '&action=release'); });
  document.getElementById('keys').appendChild(b);
}

function text(id, t, cls) {
  const el = document.getElementById(id);
  el.textContent = t;
  el.className = cls || '';
}
// The digital points as boxes, lit while on; an input's box switches its pin.
function points(id, mask, clickable) {
  const el = document.getElementById(id);
  if (el.children.length === 0)
    for (let i = 1; i <= 12; ++i) {
      const b = document.createElement('button');
      b.textContent = i;
      b.id = id + '-' + i;
      if (clickable) b.onclick = () => post('/input?pin=' + i + '&on=' + (b.className === 'on' ? 0 : 1));
      else b.disabled = true;
      el.appendChild(b);
    }
  for (let i = 1; i <= 12; ++i)
    document.getElementById(id + '-' + i).className = mask >= 0 && (mask >> (i - 1)) & 1 ? 'on' : '';
}
// The watch table: a row per watched name, kept across refreshes so that a value
// being typed is not lost; its value cell follows the controller.
function watchId(name) { return name.replace(/[^A-Za-z0-9]/g, '_'); }
async function watchPost(url) {
  const r = await fetch(url, { method: 'POST' });
  const answer = await r.text();
  text('watch-msg', answer === 'ok' ? '' : answer, r.ok ? '' : 'bad');
}
document.getElementById('watch-add').onclick = () => {
  const ref = document.getElementById('watch-ref').value.trim();
  if (ref) watchPost('/watch/add?ref=' + encodeURIComponent(ref));
};
function watchRows(rows) {
  const t = document.getElementById('watch');
  const names = rows.map(r => r.name);
  for (const tr of [...t.rows].slice(1)) if (!names.includes(tr.dataset.name)) tr.remove();
  for (const r of rows) {
    const id = watchId(r.name);
    let tr = document.getElementById('watch-' + id);
    if (!tr) {
      tr = t.insertRow();
      tr.id = 'watch-' + id;
      tr.dataset.name = r.name;
      tr.insertCell().textContent = r.name;
      tr.insertCell().id = 'watch-value-' + id;
      const input = document.createElement('input');
      input.id = 'watch-new-' + id;
      tr.insertCell().appendChild(input);
      const cell = tr.insertCell();
      const q = 'ref=' + encodeURIComponent(r.name);
      for (const [label, hold] of [['write', ''], ['force', '1'], ['release', '0'], ['remove', null]]) {
        const b = document.createElement('button');
        b.textContent = label;
        b.id = 'watch-' + label + '-' + id;
        b.onclick = () => hold === null ? watchPost('/watch/remove?' + q)
          : watchPost('/watch/write?' + q + '&value=' + encodeURIComponent(input.value) + (hold ? '&hold=' + hold : ''));
        cell.appendChild(b);
      }
    }
    text('watch-value-' + id, r.value + (r.forced ? ' (forced)' : ''), r.forced ? 'good' : '');
  }
}
// The bus view: per CAN port its nodes, the CANopen heartbeats and the last frames.
function canView(ports) {
  const el = document.getElementById('can');
  el.innerHTML = '';
  for (const p of ports) {
    const d = document.createElement('p');
    d.id = 'can-' + p.port;
    const lines = ['CAN port ' + p.port + ': ' + (p.bitrate ? p.bitrate + ' bit/s' : 'down') +
                   (p.listening ? '' : ' (frames shown while another node is on the bus)')];
    for (const n of p.nodes) lines.push('  node ' + n.name + ': ' + n.state);
    for (const h of p.heartbeats)
      lines.push('  CANopen node ' + h.node + ': ' + h.state + ', heartbeat ' + (h.ageMs / 1000).toFixed(1) + ' s ago');
    for (const f of p.frames) lines.push('  ' + f.frame + '  ' + (f.ageMs / 1000).toFixed(1) + ' s ago');
    d.textContent = lines.join('\n');
    d.style.whiteSpace = 'pre';
    el.appendChild(d);
  }
}
async function status() {
  try {
    const s = await (await fetch('/status')).json();
    text('alive', s.running ? 'running, pid ' + s.pid : 'not running', s.running ? 'good' : 'bad');
    text('mode', s.mode, s.mode === 'RUN' ? 'good' : '');
    text('selftest', s.selftest, s.selftest === 'passed' ? 'good' : 'bad');
    text('sr4', s.sr4);
    text('fault', s.fault);
    text('stored', s.stored, s.stored === 'whole' ? 'good' : s.stored === '-' ? '' : 'bad');
    const t = document.getElementById('regs');
    t.innerHTML = '';
    for (const r of s.registers) {
      const tr = t.insertRow();
      tr.insertCell().textContent = r.name;
      const v = tr.insertCell();
      v.textContent = r.value;
      v.id = 'reg-' + r.name.replace('%', '');
    }
    watchRows(s.watch);
    text('forces', s.forces.length ? s.forces.join(', ') : 'none');
    canView(s.can || []);
    if (s.writeError) text('watch-msg', s.writeError, 'bad');
    points('inputs', s.inputs, true);
    points('outputs', s.outputs, false);
    text('link', s.link);
  } catch (e) {
    text('alive', 'front panel stopped', 'bad');
  }
  setTimeout(status, 300);
}
status();
</script>
</body></html>
)PAGE";
