// The fleet's view: one tile per vehicle, from what the vehicles say on the
// broker — their online state on dev_state/<id> (retained, and the broker's
// will when a link is lost) and their heartbeats on dev2app/<id>.
//
// Messages only change the model (`vehicles`); one render per animation frame
// writes the tiles that changed since the last one, and the ages are
// recomputed once a second. Nothing reads the layout, so a message never
// costs a layout of its own, and a fleet of hundreds stays responsive.
//
// A vehicle of the fleet (from /config) that has no state on the broker yet
// counts as offline and says "never heard"; an id the page hears of that
// /config does not list gets a tile all the same (a watched real fleet lists
// none). A malformed message is counted at the bottom of the page and
// otherwise ignored.
'use strict';

const STATES = ['online', 'offline', 'lost'];
const MAX_PAYLOAD = 4096;        // a heartbeat is ~200 bytes; anything far larger is not one
const MAX_VEHICLES = 5000;       // ids heard beyond the configured ones, at most
const MAX_TEXT = 40;             // longest member text shown
const ID_RE = /^[A-Za-z0-9_-]{1,64}$/;
const RESORT_MS = 1000;          // a battery sort follows the values at most this often
const $ = (id) => document.getElementById(id);

let cfg = null;
let periodMs = 3000;
let warnVoltage = -Infinity;
const vehicles = new Map();      // id -> record (below)
const dirty = new Set();         // records whose tile is out of date
const counts = { online: 0, offline: 0, lost: 0, low: 0 };
let ignored = 0;
let orderDirty = true;           // the filter or sort order may have changed
let lastSort = 0;
let ageTick = true;              // the ages are due
let frame = 0;
let connected = false;
let connectedAt = Date.now();    // until a heartbeat comes, a tile's age counts from here
const modelsSeen = new Set();

// ---- the model -----------------------------------------------------------
function modelInfo(code) {
  const m = cfg && cfg.models;
  if (!m) return null;
  if (Array.isArray(m)) return m.find((x) => x && x.code === code) || null;
  return Object.prototype.hasOwnProperty.call(m, code) ? m[code] : null;
}

function record(id, model) {
  let v = vehicles.get(id);
  if (v) return v;
  if (vehicles.size >= MAX_VEHICLES) return null;
  v = {
    id: id, model: '', state: 'offline', heard: false, since: -Infinity,
    V: null, I: null, tem: '', version: '', beat: 0, low: false,
    age: '', ageClass: '', tile: null, seen: Date.now(),
  };
  counts.offline++;
  vehicles.set(id, v);
  setModel(v, model || (/^SM(\d{4})\d{8}$/.exec(id) || [])[1] || '');
  touch(v, true);
  return v;
}

function setModel(v, code) {
  if (!code || v.model === code) return;
  v.model = code;
  if (!modelsSeen.has(code)) {
    modelsSeen.add(code);
    addModelOption(code);
  }
}

function setState(v, state) {
  if (v.state === state) return;
  counts[v.state]--;
  counts[state]++;
  v.state = state;
}

function setLow(v, low) {
  if (v.low === low) return;
  counts.low += low ? 1 : -1;
  v.low = low;
}

function touch(v, reorder) {
  dirty.add(v);
  if (reorder) orderDirty = true;
  schedule();
}

const text = (s) => s.replace(/[\u0000-\u001f\u007f]/g, ' ').trim().slice(0, MAX_TEXT);
const isText = (s) => typeof s === 'string';

// dev_state/<id>: {"state","id","model","version","since"}. A state of an
// earlier connection (its `since` older than the one in force) is the end of
// that connection, and does not override the newer one: a late `lost` will
// or a replayed `offline` leaves a vehicle that came back online.
function onState(id, msg) {
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return false;
  if (!STATES.includes(msg.state) || typeof msg.since !== 'number' || !Number.isFinite(msg.since)) return false;
  if (msg.id !== undefined && msg.id !== id) return false;
  if (msg.model !== undefined && !(isText(msg.model) && /^\d{4}$/.test(msg.model))) return false;
  if (msg.version !== undefined && !isText(msg.version)) return false;
  const v = record(id, msg.model);
  if (!v) return true;
  if (msg.since < v.since) return true;                         // an earlier connection's news
  if (msg.since === v.since && msg.state === 'online' && v.state !== 'online') return true;  // its replay after the end
  const before = v.state;
  if (msg.state === 'online' && before !== 'online') v.seen = Date.now();
  v.since = msg.since;
  v.heard = true;
  setState(v, msg.state);
  if (isText(msg.model)) setModel(v, msg.model);
  if (isText(msg.version) && msg.version) v.version = text(msg.version);
  touch(v, before !== v.state || !v.tile);
  return true;
}

// dev2app/<id>: the heartbeat (type 1); the other answers on that topic are
// not about the vehicle's health and are passed over.
function onDev2app(id, msg) {
  if (!msg || typeof msg !== 'object' || !msg.head || typeof msg.head !== 'object') return false;
  if (msg.head.message_type !== 1) return typeof msg.head.message_type === 'number';
  const b = msg.body;
  if (!b || typeof b !== 'object' || Array.isArray(b)) return false;
  const volts = isText(b.V) ? Number(b.V) : NaN, amps = isText(b.I) ? Number(b.I) : NaN;
  if (!Number.isFinite(volts) || !Number.isFinite(amps)) return false;
  const v = record(id);
  if (!v) return true;
  const reorder = v.V === null || volts !== v.V;
  v.V = volts;
  v.I = amps;
  if (isText(b.Tem)) v.tem = text(b.Tem);
  if (isText(b.version) && b.version) v.version = text(b.version);
  v.beat = Date.now();
  setLow(v, volts < warnVoltage);
  v.ageClass = '';          // recomputed now, not at the next second
  touch(v, reorder && sortKey() === 'battery');
  return true;
}

function onMessage(topic, payload) {
  let ok = false;
  try {
    const slash = topic.indexOf('/');
    const kind = topic.slice(0, slash), id = topic.slice(slash + 1);
    if (slash > 0 && ID_RE.test(id) && payload.length <= MAX_PAYLOAD) {
      const msg = JSON.parse(new TextDecoder().decode(payload));
      if (kind === 'dev_state') ok = onState(id, msg);
      else if (kind === 'dev2app') ok = onDev2app(id, msg);
    }
  } catch (e) {
    ok = false;                 // not JSON, or not text: counted, never fatal
  }
  if (!ok) {
    ignored++;
    schedule();
  }
}

// ---- ages ----------------------------------------------------------------
// Seconds since the last heartbeat; before the first one the clock runs from
// when this page connected or saw the vehicle come online, whichever is later.
function ageOf(v, now) {
  const since = v.beat || Math.max(connectedAt, v.seen);
  const s = Math.max(0, Math.floor((now - since) / 1000));
  let cls = 'ok';
  if (v.state === 'lost' || now - since > 3 * periodMs) cls = 'red';
  else if (now - since > 2 * periodMs) cls = 'amber';
  return [v.beat ? s + ' s' : '–', cls];
}

// ---- drawing -------------------------------------------------------------
function schedule() {
  if (!frame) frame = requestAnimationFrame(render);
}

function put(el, value) {
  if (el.textContent !== value) el.textContent = value;
}
function mark(el, name, value) {
  if (el.dataset[name] !== value) el.dataset[name] = value;
}

// One tile, cloned from a pattern built once.
let pattern = null;
function makeTile(v) {
  if (!pattern) {
    pattern = document.createElement(cfg.drive === false ? 'div' : 'a');
    pattern.className = 'tile';
    for (const parts of [[['id', 'id'], ['', 'state']], [['model', 'model']],
                         [['', 'battery'], ['', 'temperature']], [['', 'version'], ['', 'age']]]) {
      const div = document.createElement('div');
      for (const [cls, test] of parts) {
        const s = document.createElement('span');
        if (cls) s.className = cls;
        s.dataset.test = test;
        div.appendChild(s);
      }
      pattern.appendChild(div);
    }
  }
  const t = pattern.cloneNode(true);
  if (cfg.drive !== false) t.href = '/vehicle/' + encodeURIComponent(v.id) + '/';
  t.dataset.test = 'vehicle-' + v.id;
  const [l1, l2, l3, l4] = t.children;
  t.firstChild.firstChild.textContent = v.id;
  v.tile = { el: t, state: l1.lastChild, model: l2.firstChild, battery: l3.firstChild, temp: l3.lastChild,
             version: l4.firstChild, age: l4.lastChild };
  return v.tile;
}

function drawTile(v) {
  const t = v.tile || makeTile(v);
  mark(t.el, 'state', v.state);
  mark(t.el, 'heard', v.heard ? 'yes' : 'no');
  mark(t.el, 'low', v.low ? 'true' : 'false');
  put(t.state, v.state);
  const m = modelInfo(v.model);
  put(t.model, v.model ? v.model + (m && m.kind ? ' · ' + m.kind : '') : 'model unknown');
  put(t.battery, v.V === null ? '– V' : v.V.toFixed(2) + ' V ' + v.I.toFixed(2) + ' A');
  put(t.temp, v.tem || '–');
  put(t.version, v.version || 'version –');
  drawAge(v, Date.now());
}

function drawAge(v, now) {
  const [age, cls] = ageOf(v, now);
  if (age !== v.age) put(v.tile.age, (v.age = age));
  if (cls !== v.ageClass) {
    v.ageClass = cls;
    mark(v.tile.age, 'age', cls);
    mark(v.tile.el, 'age', cls);
  }
}

function sortKey() { return $('sort').value; }

function shown(v) {
  const s = $('filter-state').value, m = $('filter-model').value;
  return (!s || v.state === s) && (!m || v.model === m);
}

function compare(a, b) {
  if (sortKey() === 'battery') {
    const x = a.V === null ? Infinity : a.V, y = b.V === null ? Infinity : b.V;
    if (x !== y) return x - y;
  }
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

// Puts the tiles in the chosen order, moving only those out of place, and
// hides the ones the filters leave out.
function arrange() {
  const box = $('tiles');
  const list = [...vehicles.values()].sort(compare);
  let ref = box.firstChild, n = 0;
  for (const v of list) {
    const el = v.tile.el, hide = !shown(v);
    if (el.hidden !== hide) el.hidden = hide;
    if (!hide) n++;
    if (el === ref) ref = ref.nextSibling;
    else box.insertBefore(el, ref);
  }
  put($('count-shown'), String(n));
}

function render() {
  frame = 0;
  for (const v of dirty) drawTile(v);
  dirty.clear();
  if (ageTick) {
    ageTick = false;
    const now = Date.now();
    for (const v of vehicles.values()) if (v.tile) drawAge(v, now);
  }
  const now = performance.now();
  if (orderDirty) {
    if (now - lastSort >= RESORT_MS || sortKey() !== 'battery') {
      orderDirty = false;
      lastSort = now;
      arrange();
    }
  }
  for (const s of STATES) put($('count-' + s), String(counts[s]));
  put($('count-low'), String(counts.low));
  put($('count-all'), String(vehicles.size));
  put($('ignored'), String(ignored));
}

function addModelOption(code) {
  const sel = $('filter-model');
  const o = document.createElement('option');
  o.value = code;
  const m = modelInfo(code);
  o.textContent = code + (m && m.kind ? ' ' + m.kind : '');
  let before = null;
  for (const x of sel.options) if (x.value && x.value > code) { before = x; break; }
  sel.insertBefore(o, before);
}

function showConnection() {
  const el = $('connection');
  mark(el, 'state', connected ? 'yes' : 'no');
  put(el, connected ? 'connected to the broker' : 'broker unreachable, retrying');
}

// ---- start ---------------------------------------------------------------
async function start() {
  cfg = await (await fetch('/config')).json();
  if (cfg.error) {   // every broker account for pages is in use: say so, connect nothing
    mark($('connection'), 'state', 'no');
    put($('connection'), cfg.error);
    return;
  }
  const p = Number(cfg.heartbeat_period_s);
  if (Number.isFinite(p) && p > 0) periodMs = p * 1000;
  if (typeof cfg.warn_voltage === 'number') warnVoltage = cfg.warn_voltage;
  if (cfg.models && !Array.isArray(cfg.models)) {
    for (const code of Object.keys(cfg.models).sort()) { modelsSeen.add(code); addModelOption(code); }
  }
  for (const v of Array.isArray(cfg.vehicles) ? cfg.vehicles : []) {
    if (v && isText(v.id) && ID_RE.test(v.id)) record(v.id, isText(v.model) ? v.model : '');
  }
  for (const id of ['filter-state', 'filter-model', 'sort']) {
    $(id).addEventListener('change', () => { orderDirty = true; lastSort = 0; schedule(); });
  }
  setInterval(() => { ageTick = true; schedule(); }, 1000);

  const b = cfg.broker;
  const client = mqtt.connect('ws://' + (b.host || '127.0.0.1') + ':' + b.ws_port, {
    username: b.username, password: b.password, reconnectPeriod: 1000,
    clientId: 'car-fleet-page-' + Math.random().toString(16).slice(2, 10),
  });
  const topics = Array.isArray(cfg.subscribe) ? cfg.subscribe : ['dev_state/+', 'dev2app/+'];
  client.on('connect', () => {
    connected = true;
    connectedAt = Date.now();
    client.subscribe(topics, { qos: 1 });
    showConnection();
  });
  client.on('close', () => { connected = false; showConnection(); });
  client.on('message', onMessage);
  showConnection();
  schedule();
}

start();
