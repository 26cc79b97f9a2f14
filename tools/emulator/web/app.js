// The live view of an emulated vehicle. It talks to the broker over MQTT on
// WebSockets exactly as the phone app does (drive and pin commands with a
// token on app2dev/<id>), and draws the board's outputs that the companion
// publishes on the emulator's own topics.
'use strict';

const RESEND_MS = 100;          // a held key repeats its command this often
const MESSAGE_ROWS = 14;
const $ = (id) => document.getElementById(id);

let cfg = null;                 // from the page's own server: broker, topics, models
let client = null;
let state = {};                 // emulator/state: id, model, verifier, connected
let topics = null;              // the vehicle topics the page listens on
let pageOnline = false;
const token = 'page-' + Math.random().toString(36).slice(2, 12);
const tokenTime = () => String(Math.floor(Date.now() / 1000) + cfg.token_lifetime_s);

function model() {
  return cfg.models.find((m) => m.code === (state.vehicle ? state.vehicle.model : cfg.vehicle.model));
}
function kind() { const m = model(); return m ? m.kind : ''; }

// ---- commands ----------------------------------------------------------
function send(body, type) {
  if (!client || !topics) return;
  body.token = token;
  body.token_time = tokenTime();
  client.publish(topics.app2dev, JSON.stringify({ head: { message_type: type }, body: body }));
}
function drive(mode, val) { send({ pwm_ctrl: { type: 1, mode: mode, val: val }, pin_setctrl: {} }, 3); }
function driveAll(commands) { for (const c of commands) drive(c[0], c[1]); }
function firePin(on) { send({ pwm_ctrl: {}, pin_setctrl: { pin: 27, val: on ? 1 : 0 } }, 4); }

// What a key does on this model: the drive commands ([mode, value]) it sends,
// in order. On the head the arrows tilt (up/down) and pan (right/left) one step
// per command. On a tank each command moves one track, and W/A/S/D send the
// pairs an app combines: the right track's mode first, so that the left
// track's direction follows it; the left track's value is lowered by the
// model's offset, so that both tracks run in the same speed band.
function action(key) {
  const speed = Number($('speed').value), turn = Number($('turn').value);
  const m = model();
  const lower = key.length === 1 ? key.toLowerCase() : key;
  if (m && m.pairs && m.pairs[lower]) {
    const left = Math.max(0, speed - m.left_offset);
    return m.pairs[lower].map((mode) => [mode, mode <= 2 ? speed : left]);
  }
  const k = { w: 'ArrowUp', s: 'ArrowDown', a: 'ArrowLeft', d: 'ArrowRight' }[lower] || key;
  if (kind() === 'pan-tilt head') {
    return [{ ArrowUp: [1, 1], ArrowDown: [2, 1], ArrowRight: [3, 1], ArrowLeft: [4, 1] }[k]].filter(Boolean);
  }
  return [{ ArrowUp: [1, speed], ArrowDown: [2, speed], ArrowLeft: [3, turn], ArrowRight: [4, turn] }[k]].filter(Boolean);
}

// The right track's last direction as the vehicle remembers it: set by every
// drive command of mode 1 or 2 on app2dev, the page's and any other app's
// (mode 2 at speed 0 counts as forward). Modes 3 and 4 turn the left track
// against it or with it.
let rightForward = true;
function noteCommand(msg) {
  if (!msg || !msg.head || msg.head.message_type !== 3 || !msg.body || !msg.body.pwm_ctrl) return;
  const mode = msg.body.pwm_ctrl.mode, val = Number(msg.body.pwm_ctrl.val) & 255;
  const before = rightForward;
  if (mode === 1) rightForward = true;
  if (mode === 2) rightForward = val === 0;
  if (rightForward !== before) showControls();
}

// Each control says what it drives on this model.
function showControls() {
  const m = model();
  const same = rightForward ? 'forward' : 'back', other = rightForward ? 'back' : 'forward';
  for (const b of document.querySelectorAll('.pad button')) {
    const text = m && m.controls ? m.controls[b.dataset.key] : undefined;
    b.hidden = text === undefined;
    const label = b.querySelector('.label');
    label.textContent = text === undefined ? '' : text.replace('{same}', same).replace('{other}', other);
    b.title = label.textContent;
  }
}

const held = new Map();          // key -> [mode, val] or 'fire'
function press(key) {
  if (held.has(key)) return;
  if (key === ' ' && kind() === 'tank') { held.set(key, 'fire'); firePin(true); return; }
  const a = action(key);
  if (!a.length) return;
  held.set(key, a);
  driveAll(a);
}
function release(key) {
  const a = held.get(key);
  held.delete(key);
  if (a === 'fire') firePin(false);
}
setInterval(() => {
  for (const [key, a] of held) {
    if (a === 'fire') firePin(true);
    else driveAll(action(key));
  }
}, RESEND_MS);

const DRIVE_KEYS = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'w', 'a', 's', 'd', 'W', 'A', 'S', 'D', ' '];
document.addEventListener('keydown', (e) => {
  if (!DRIVE_KEYS.includes(e.key) || e.target.tagName === 'SELECT') return;
  e.preventDefault();
  press(e.key);
});
document.addEventListener('keyup', (e) => { if (held.has(e.key)) { e.preventDefault(); release(e.key); } });
window.addEventListener('blur', () => { for (const k of [...held.keys()]) release(k); });

function holdButton(el, key) {
  const down = (e) => { e.preventDefault(); press(key); };
  const up = () => release(key);
  el.addEventListener('pointerdown', down);
  el.addEventListener('pointerup', up);
  el.addEventListener('pointerleave', up);
}

// ---- drawing -----------------------------------------------------------
function buildChannels() {
  const m = model();
  const box = $('channels');
  box.textContent = '';
  for (const ch of (m ? m.channels : [])) {
    const div = document.createElement('div');
    div.className = 'channel';
    div.dataset.test = ch.name;
    div.dataset.state = 'off';
    div.innerHTML = '<span class="wheel"></span><b></b> <span class="text"></span>' +
      '<div class="bar"><div class="fill"></div><div class="mark" title="neutral"></div></div>';
    div.querySelector('b').textContent = (ch.label || ch.name) + ' (pin ' + ch.pin + ')';
    box.appendChild(div);
  }
  const tank = kind() === 'tank';
  $('fire-box').hidden = !tank;
  $('turret-box').hidden = !tank;
  $('space-hint').hidden = !tank;
  $('tank-help').hidden = !tank;
  document.querySelector('.pad.pairs').hidden = !tank;
  const m2 = model();
  if (m2 && m2.left_offset !== undefined) $('left-offset').textContent = m2.left_offset;
  showControls();
}

function showBoard(b) {
  for (const v of b.channels) {
    const div = document.querySelector('#channels [data-test="' + v.name + '"]');
    if (!div) continue;
    div.dataset.state = v.state;
    div.dataset.value = v.value === null ? '' : v.value;
    div.querySelector('.text').textContent = v.text;
    const fill = div.querySelector('.fill');
    const w = Math.abs(v.level) * 50;
    fill.style.left = (v.level < 0 ? 50 - w : 50) + '%';
    fill.style.width = w + '%';
    const wheel = div.querySelector('.wheel');
    wheel.style.animationPlayState = v.level === 0 ? 'paused' : 'running';
    wheel.style.animationDuration = (v.level === 0 ? 1 : 0.3 / Math.abs(v.level)) + 's';
    wheel.style.animationDirection = v.level < 0 ? 'reverse' : 'normal';
  }
  $('alarm').dataset.state = b.alarm;
  $('buzzer').dataset.state = b.buzzer;
  if (b.fire !== undefined) {
    $('fire').dataset.state = b.fire;
    $('recoil').dataset.state = b.recoil ? 'on' : 'off';
  }
}

function showState() {
  const v = state.vehicle || cfg.vehicle;
  $('vehicle-id').textContent = v.id;
  $('model').textContent = 'model ' + v.model;
  const m = model();
  $('model-text').textContent = m ? m.text : 'unknown model';
  const on = pageOnline && !!state.connected;
  $('connected').dataset.state = on ? 'yes' : 'no';
  $('connected').textContent = on ? 'connected' : (pageOnline ? 'not connected (starting?)' : 'broker unreachable');
  if (state.verifier && document.activeElement !== $('verifier')) $('verifier').value = state.verifier;
}

// One row per direction, topic and type, moved to the top by its latest
// message, so the 100 ms command repeats and the turret stream do not push the
// rarer messages out of sight.
function addMessage(dir, topic, type) {
  const tbody = $('messages');
  const key = dir + ' ' + topic + ' ' + type;
  const time = new Date().toLocaleTimeString('en-GB');
  let tr = [...tbody.children].find((r) => r.dataset.key === key);
  if (tr) {
    tr.cells[0].textContent = time;
    tr.cells[4].textContent = String(Number(tr.cells[4].textContent) + 1);
  } else {
    tr = document.createElement('tr');
    tr.className = dir;
    tr.dataset.key = key;
    for (const t of [time, dir === 'in' ? '→ vehicle' : '← vehicle', topic, type, '1']) {
      const td = document.createElement('td');
      td.textContent = t;
      tr.appendChild(td);
    }
  }
  if (tbody.firstElementChild !== tr) tbody.insertBefore(tr, tbody.firstElementChild);
  while (tbody.children.length > MESSAGE_ROWS) tbody.lastElementChild.remove();
}

function typeName(msg) {
  const names = { 1: 'heartbeat', 2: 'page refresh', 3: 'drive', 4: 'pin', 2001: 'audio', 2002: 'new id',
    2003: 'Wi-Fi scan', 2004: 'Wi-Fi change', 2006: 'token verdict', 2011: 'reboot', 2012: 'page refresh',
    3001: 'audio status', 3003: 'Wi-Fi list', 3004: 'Wi-Fi result', 3006: 'token check' };
  if (msg && msg.type) return String(msg.type);
  const t = msg && msg.head ? msg.head.message_type : undefined;
  return t === undefined ? '?' : t + (names[t] ? ' ' + names[t] : '');
}

// ---- MQTT --------------------------------------------------------------
function listen(newTopics) {
  if (topics) client.unsubscribe([topics.app2dev, topics.ser2dev, topics.pure, topics.dev2app, topics.rtinfo]);
  topics = newTopics;
  client.subscribe([topics.app2dev, topics.ser2dev, topics.pure, topics.dev2app, topics.rtinfo]);
}

function onMessage(topic, payload) {
  let msg = null;
  try { msg = JSON.parse(payload.toString()); } catch (e) { msg = null; }
  if (topic === cfg.state_topic) {
    if (!msg) return;
    const modelChanged = !state.vehicle || state.vehicle.model !== msg.vehicle.model;
    state = msg;
    if (!topics || topics.app2dev !== msg.topics.app2dev) listen(msg.topics);
    if (modelChanged) buildChannels();
    showState();
    return;
  }
  if (topic === cfg.board_topic) { if (msg) showBoard(msg); return; }
  if (!topics) return;
  const incoming = topic === topics.app2dev || topic === topics.ser2dev;
  if (topic === topics.app2dev) noteCommand(msg);
  addMessage(incoming ? 'in' : 'out', topic, typeName(msg));
  if (topic === topics.dev2app && msg && msg.body) {
    $('voltage').textContent = msg.body.V;
    $('current').textContent = msg.body.I;
    $('cpu-temp').textContent = msg.body.Tem;
  }
  if (topic === topics.rtinfo && msg && msg.type === 'tank_angle') {
    $('turret-reading').textContent = msg.angle.toFixed(2);
    $('turret-needle').style.transform = 'rotate(' + msg.angle + 'deg)';
  }
}

async function post(path, body) {
  const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  if (!r.ok) console.warn(path, await r.text());
}

function slider(id, show, key, scale) {
  const el = $(id);
  el.addEventListener('input', () => { if (show) $(show).textContent = Number(el.value).toFixed(scale); });
  el.addEventListener('change', () => post('sensors', { [key]: Number(el.value) }));
}

async function start() {
  // Below /vehicle/<id>/ this page is one vehicle of a fleet: offer the way back.
  if (/^\/vehicle\/[^/]+\/$/.test(location.pathname)) $('fleet-back').hidden = false;
  cfg = await (await fetch('config')).json();
  if (cfg.error) {   // every broker account for pages is in use: say so, connect nothing
    $('connected').dataset.state = 'no';
    $('connected').textContent = cfg.error;
    return;
  }
  state = { vehicle: cfg.vehicle, verifier: cfg.verifier };
  buildChannels();
  showState();
  const s = cfg.sensors_now;
  client = mqtt.connect('ws://127.0.0.1:' + cfg.broker.ws_port, {
    username: cfg.broker.username, password: cfg.broker.password,
    clientId: 'car-emulator-page-' + Math.random().toString(16).slice(2, 10), reconnectPeriod: 1000,
  });
  client.on('connect', () => {
    pageOnline = true;
    client.subscribe([cfg.state_topic, cfg.board_topic]);
    topics = null;
    listen(cfg.topics);
    showState();
  });
  client.on('close', () => { pageOnline = false; showState(); });
  client.on('message', onMessage);
  $('verifier').addEventListener('change', () => post('verifier', { mode: $('verifier').value }));
  slider('battery', 'battery-value', 'bus_voltage', 2);
  slider('turret-angle', 'turret-set', 'turret_angle', 0);
  slider('cpu-temp-set', null, 'cpu_temp', 0);
  $('speed').addEventListener('input', () => { $('speed-value').textContent = $('speed').value; });
  $('turn').addEventListener('input', () => { $('turn-value').textContent = $('turn').value; });
  for (const b of document.querySelectorAll('.pad button')) holdButton(b, b.dataset.key);
  holdButton($('fire'), ' ');
  if (s && typeof s.bus_voltage === 'number') {
    $('battery').value = s.bus_voltage;
    $('battery-value').textContent = s.bus_voltage.toFixed(2);
  }
  if (s && Array.isArray(s.adc) && typeof s.adc[2] === 'number') {
    $('turret-angle').value = Math.round(s.adc[2] * 360 / 5);
    $('turret-set').textContent = $('turret-angle').value;
  }
}

start();
