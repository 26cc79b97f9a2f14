// The fleet's view: one tile per vehicle, from what the vehicles say on the
// broker — their online state on dev_state/<id> (retained, and the broker's
// will when a link is lost), their heartbeats on dev2app/<id> and their update
// reports on dev_ota/<id> (retained) — and from what the fleet's companion
// heard, also before this page was opened (/fleet-state.json: the last
// heartbeat of each vehicle, the bridge, the recent state changes).
//
// Messages only change the model (`vehicles`); one render per animation frame
// writes the tiles that changed since the last one, and the ages are
// recomputed once a second. Nothing reads the layout (but the grid's width,
// when it changes), so a message never costs a layout of its own, and a fleet
// of hundreds stays responsive.
//
// A vehicle of the fleet (from /config) that has no state on the broker yet
// counts as offline and is marked "never heard"; an id the page hears of that
// /config does not list gets a tile all the same (a watched real fleet lists
// none). A malformed message is counted at the bottom of the page and
// otherwise ignored. Every text reaches the page through textContent.
'use strict';

const STATES = ['online', 'offline', 'lost'];
const UPDATE_STATES = ['idle', 'pending', 'downloading', 'installing', 'verifying', 'done', 'rolled_back', 'failed'];
const UPDATE_BAD = new Set(['rolled_back', 'failed']);
const MAX_PAYLOAD = 4096;        // a heartbeat is ~200 bytes; anything far larger is not one
const MAX_VEHICLES = 5000;       // ids heard beyond the configured ones, at most
const MAX_TEXT = 40;             // longest member text shown
const MAX_HISTORY = 200;         // state changes kept in the panel
const MAX_CHIPS = 60;            // versions listed in the summary, at most
const ID_RE = /^[A-Za-z0-9_-]{1,64}$/;
const RESORT_MS = 1000;          // a sort by a measured value follows the values at most this often
const POLL_MS = 5000;            // the companion's status, this often
const $ = (id) => document.getElementById(id);

let cfg = null;
let periodMs = 3000;
let warnVoltage = -Infinity;
let canRestart = false;
const vehicles = new Map();      // id -> record (below)
const dirty = new Set();         // records whose tile is out of date
const counts = { online: 0, offline: 0, lost: 0, low: 0 };
const versionCounts = new Map(); // version text ('' none yet) -> vehicles
const updateCounts = new Map();  // update state ('' no report) -> vehicles
let summaryDirty = true;
const changes = [];              // {time, id, from, to}, oldest first
const historyNew = [];           // entries not drawn yet
let ignored = 0;
let orderDirty = true;           // the filter or sort order may have changed
let lastSort = 0;
let ageTick = true;              // the ages are due
let frame = 0;
let connected = false;
const openedAt = Date.now();
let connectedAt = Date.now();    // until a heartbeat comes, a tile's age counts from here
let bridge = null;               // {state, since} in two-broker mode, from the companion
let historySeeded = false;
let historyReset = false;        // the panel is drawn anew from `changes`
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
    pos: undefined, V: null, I: null, tem: '', temC: NaN, version: '', ip: '', wifi: '',
    update: '', updateTitle: '', otaHeard: false, beat: 0, heardAt: 0, seenAt: 0, low: false, restart: '',
    age: '', ageClass: '', tile: null, seen: Date.now(),
  };
  counts.offline++;
  bump(versionCounts, '', 1);
  bump(updateCounts, '', 1);
  vehicles.set(id, v);
  setModel(v, model || (/^SM(\d{4})\d{8}$/.exec(id) || [])[1] || '');
  touch(v, true);
  return v;
}

function bump(map, key, n) {
  const c = (map.get(key) || 0) + n;
  if (c > 0) map.set(key, c); else map.delete(key);
  summaryDirty = true;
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

function setVersion(v, version) {
  if (v.version === version) return;
  bump(versionCounts, v.version, -1);
  bump(versionCounts, version, 1);
  v.version = version;
  if ($('filter-version').value) orderDirty = true;
}

function setUpdate(v, state, title) {
  v.updateTitle = title;
  if (v.update === state) return;
  bump(updateCounts, v.update, -1);
  bump(updateCounts, state, 1);
  v.update = state;
  if ($('filter-update').value) orderDirty = true;
}

function addHistory(time, id, from, to) {
  const e = { time: time, id: id, from: from, to: to };
  changes.push(e);
  historyNew.push(e);
  if (changes.length > MAX_HISTORY) changes.shift();
}

function touch(v, reorder) {
  dirty.add(v);
  if (reorder) orderDirty = true;
  schedule();
}

const text = (s) => s.replace(/[\u0000-\u001f\u007f]/g, ' ').trim().slice(0, MAX_TEXT);
const isText = (s) => typeof s === 'string';
const isTime = (t) => typeof t === 'number' && Number.isFinite(t) && t > 0;
const lastBeat = (v) => Math.max(v.beat, v.heardAt);

// dev_state/<id>: {"state","id","model","version","since"}. A state of an
// earlier connection (its `since` older than the one in force) is the end of
// that connection, and does not override the newer one: a late `lost` will
// or a replayed `offline` leaves a vehicle that came back online.
function onState(id, msg, live) {
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return false;
  if (!STATES.includes(msg.state) || typeof msg.since !== 'number' || !Number.isFinite(msg.since)) return false;
  if (msg.id !== undefined && msg.id !== id) return false;
  if (msg.model !== undefined && !(isText(msg.model) && /^\d{4}$/.test(msg.model))) return false;
  if (msg.version !== undefined && !isText(msg.version)) return false;
  const v = record(id, msg.model);
  if (!v) return true;
  if (msg.since < v.since) return true;                         // an earlier connection's news
  if (msg.since === v.since && msg.state === 'online' && v.state !== 'online') return true;  // its replay after the end
  const before = v.state, heard = v.heard;
  if (msg.state === 'online' && before !== 'online') v.seen = Date.now();
  if (msg.state === 'offline' && live) v.seenAt = Date.now();    // its own last word, heard now
  v.since = msg.since;
  v.heard = true;
  setState(v, msg.state);
  if (heard && before !== v.state) addHistory(Date.now(), id, before, v.state);
  if (v.state === 'online') v.restart = '';
  if (isText(msg.model)) setModel(v, msg.model);
  if (isText(msg.version) && msg.version) setVersion(v, text(msg.version));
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
  if ((b.Tem !== undefined && !isText(b.Tem)) || (b.ip !== undefined && !isText(b.ip)) ||
      (b.version !== undefined && !isText(b.version))) return false;
  const v = record(id);
  if (!v) return true;
  const key = sortKey();
  let reorder = (key === 'battery' && volts !== v.V) || key === 'age';
  v.V = volts;
  v.I = amps;
  if (isText(b.Tem)) {
    v.tem = text(b.Tem);
    const c = parseFloat(v.tem);
    if (key === 'temperature' && c !== v.temC && !(Number.isNaN(c) && Number.isNaN(v.temC))) reorder = true;
    v.temC = c;
  }
  if (isText(b.ip)) v.ip = text(b.ip);
  if (isText(b.version) && b.version) setVersion(v, text(b.version));
  v.beat = Date.now();
  setLow(v, volts < warnVoltage);
  v.ageClass = '';          // recomputed now, not at the next second
  touch(v, reorder);
  return true;
}

// dev_ota/<id>: the vehicle's update report, retained; an empty payload says
// there is none (any more).
function onOta(id, msg, live) {
  if (msg === null) {
    const v = vehicles.get(id);
    if (v) { v.otaHeard = true; setUpdate(v, '', ''); touch(v, false); }
    return true;
  }
  if (!msg || typeof msg !== 'object' || Array.isArray(msg) || !UPDATE_STATES.includes(msg.state)) return false;
  for (const k of ['rollout', 'from', 'to', 'reason']) {
    if (msg[k] !== undefined && msg[k] !== null && !isText(msg[k])) return false;
  }
  if (msg.since !== undefined && msg.since !== null && !isTime(msg.since)) return false;
  const v = record(id);
  if (!v) return true;
  if (live) v.otaHeard = true;
  const parts = [msg.state.replace(/_/g, ' ')];
  if (isText(msg.from) && msg.from) parts.push('from ' + text(msg.from));
  if (isText(msg.to) && msg.to) parts.push('to ' + text(msg.to));
  if (isText(msg.rollout) && msg.rollout) parts.push('rollout ' + text(msg.rollout));
  if (isText(msg.reason) && msg.reason) parts.push('(' + text(msg.reason) + ')');
  if (isTime(msg.since)) parts.push('since ' + clock(msg.since * 1000));
  setUpdate(v, msg.state, parts.join(' '));
  touch(v, false);
  return true;
}

function onMessage(topic, payload, packet) {
  let ok = false;
  try {
    const slash = topic.indexOf('/');
    const kind = topic.slice(0, slash), id = topic.slice(slash + 1);
    if (slash > 0 && ID_RE.test(id) && payload.length <= MAX_PAYLOAD) {
      if (kind === 'dev_ota' && payload.length === 0) ok = onOta(id, null, true);
      else {
        const msg = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(payload));
        if (kind === 'dev_state') ok = onState(id, msg, !(packet && packet.retain));
        else if (kind === 'dev2app') ok = onDev2app(id, msg);
        else if (kind === 'dev_ota') ok = onOta(id, msg, true);
      }
    }
  } catch (e) {
    ok = false;                 // not JSON, or not text: counted, never fatal
  }
  if (!ok) {
    ignored++;
    schedule();
  }
}

// The companion's status (/fleet-state.json): what it heard of each vehicle,
// also before this page was opened (the last heartbeat and its values, the
// update report), the bridge in two-broker mode and the recent state changes.
// Its times are the companion's clock, moved onto this page's by the `now` it
// sends. Checked member by member like any message; what this page heard
// itself is newer and is kept.
const num = (x) => typeof x === 'number' && Number.isFinite(x);
const HISTORY_STATES = [...STATES, 'never_heard'];

function onStatus(st) {
  if (!st || typeof st !== 'object' || Array.isArray(st) || !isTime(st.now)) return false;
  const shift = Date.now() - st.now * 1000;
  const list = st.vehicles;
  if (list && typeof list === 'object' && !Array.isArray(list)) {
    for (const id of Object.keys(list)) {
      const h = list[id];
      if (!ID_RE.test(id) || !h || typeof h !== 'object' || Array.isArray(h)) continue;
      const v = isText(h.model) && /^\d{4}$/.test(h.model) ? record(id, h.model) : record(id);
      if (!v) continue;
      let changed = false;
      if (isTime(h.last_heartbeat)) {
        const at = h.last_heartbeat * 1000 + shift;
        if (at > v.heardAt + 500) {
          v.heardAt = at;
          v.ageClass = '';
          changed = true;
        }
        if (!v.beat && v.V === null && num(h.volts) && num(h.amps)) {
          v.V = h.volts;
          v.I = h.amps;
          setLow(v, h.volts < warnVoltage);
          changed = true;
        }
        if (!v.beat && !v.tem && num(h.temperature_celsius)) {
          v.temC = h.temperature_celsius;
          v.tem = h.temperature_celsius.toFixed(2) + '°C';
          changed = true;
        }
      }
      if (isTime(h.last_seen) && h.last_seen * 1000 + shift > v.seenAt + 500) {
        v.seenAt = h.last_seen * 1000 + shift;
        changed = true;
      }
      if (isText(h.ip) && h.ip && !v.ip) { v.ip = text(h.ip); changed = true; }
      if (isText(h.wifi) && text(h.wifi) !== v.wifi) { v.wifi = text(h.wifi); changed = true; }
      if (isText(h.version) && h.version && !v.version) { setVersion(v, text(h.version)); changed = true; }
      if (h.update && typeof h.update === 'object' && !v.otaHeard) changed = onOta(id, h.update) || changed;
      if (changed) touch(v, sortKey() !== 'id' || $('filter-version').value !== '');
    }
  }
  const b = st.bridge;
  bridge = b && typeof b === 'object' && ['connected', 'disconnected', 'unknown'].includes(b.state)
    ? { state: b.state, since: isTime(b.since) ? b.since * 1000 + shift : 0 } : null;
  if (!historySeeded && Array.isArray(st.history)) {
    historySeeded = true;
    // what happened before this page was opened; it sees the rest itself
    const old = st.history.filter((e) => e && typeof e === 'object' && isTime(e.t) &&
                                  e.t * 1000 + shift < openedAt && isText(e.id) && ID_RE.test(e.id) &&
                                  HISTORY_STATES.includes(e.to) && HISTORY_STATES.includes(e.from));
    const mine = changes.splice(0);
    historyNew.length = 0;
    historyReset = true;
    for (const e of old.slice(-MAX_HISTORY)) addHistory(e.t * 1000 + shift, e.id, e.from, e.to);
    for (const e of mine) addHistory(e.time, e.id, e.from, e.to);
  }
  schedule();
  return true;
}

async function pollStatus() {
  try {
    const r = await fetch('/fleet-state.json', { cache: 'no-store' });
    if (!r.ok) return;        // a companion without the route: the page makes do with what it hears
    if (!onStatus(await r.json())) {
      ignored++;
      schedule();
    }
  } catch (e) {
    // the companion is away, or what it said is not JSON: the next round tries again
  }
}

async function askRestart(v) {
  v.restart = 'asked';
  touch(v, false);
  try {
    const r = await fetch('/vehicle/' + encodeURIComponent(v.id) + '/restart', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    if (!r.ok) v.restart = r.status === 409 ? 'runs' : 'failed';
  } catch (e) {
    v.restart = 'failed';
  }
  touch(v, false);
}

// ---- ages and times ------------------------------------------------------
function span(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 120) return s + ' s';
  if (s < 7200) return Math.floor(s / 60) + ' min';
  if (s < 172800) return Math.floor(s / 3600) + ' h';
  return Math.floor(s / 86400) + ' d';
}

const two = (n) => String(n).padStart(2, '0');
function clock(ms) {
  const d = new Date(ms), now = new Date();
  const t = two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  if (d.toDateString() === now.toDateString()) return t;
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + t;
}

// Seconds since the last heartbeat (this page's or the companion's); before
// the first one the clock runs from when this page connected or saw the
// vehicle come online, whichever is later.
function ageOf(v, now) {
  const beat = lastBeat(v);
  const since = beat || Math.max(connectedAt, v.seen);
  let cls = 'ok';
  if (v.state === 'lost' || now - since > 3 * periodMs) cls = 'red';
  else if (now - since > 2 * periodMs) cls = 'amber';
  return [beat ? span(now - beat) : '–', cls];
}

// When a vehicle that is not online was last heard of: its last heartbeat or
// online state (this page's or the companion's), or at the least the moment
// its last connection was made.
function lastSeen(v, now) {
  if (v.state === 'online' || !v.heard) return '';
  const at = Math.max(lastBeat(v), v.seenAt, Number.isFinite(v.since) ? v.since * 1000 : 0);
  return at ? 'last seen ' + clock(at) + ', ' + span(now - at) + ' ago' : 'last seen –';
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

// One tile, cloned from a pattern built once: six lines, each a text that
// gives way on the left (shortened) and one that does not on the right.
let pattern = null;
function makeTile(v) {
  if (!pattern) {
    pattern = document.createElement('div');
    pattern.className = 'tile';
    const lines = [[['id', 'id'], ['end', '']], [['', 'battery']], [['', 'model'], ['', 'temperature']],
                   [['', 'version']], [['net', ''], ['', 'age']], [['', 'last-seen'], ['', 'update']]];
    for (const parts of lines) {
      const div = document.createElement('div');
      for (const [cls, test] of parts) {
        const s = document.createElement(cls === 'id' && cfg.drive !== false ? 'a' : 'span');
        if (cls) s.className = cls;
        if (test) s.dataset.test = test;
        div.appendChild(s);
      }
      pattern.appendChild(div);
    }
    const net = pattern.children[4].firstChild;
    for (const test of ['ip', 'wifi']) {
      const s = document.createElement('span');
      s.dataset.test = test;
      net.appendChild(s);
    }
    const end = pattern.firstChild.lastChild;
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.test = 'restart';
    button.hidden = true;
    end.appendChild(button);
    const state = document.createElement('span');
    state.dataset.test = 'state';
    end.appendChild(state);
  }
  const t = pattern.cloneNode(true);
  t.dataset.test = 'vehicle-' + v.id;
  t.dataset.id = v.id;
  const [l1, l2, l3, l4, l5, l6] = t.children;
  if (cfg.drive !== false) l1.firstChild.href = '/vehicle/' + encodeURIComponent(v.id) + '/';
  l1.firstChild.textContent = v.id;
  v.tile = { el: t, restart: l1.lastChild.firstChild, state: l1.lastChild.lastChild,
             battery: l2.firstChild, model: l3.firstChild, temp: l3.lastChild, version: l4.firstChild,
             ip: l5.firstChild.firstChild, wifi: l5.firstChild.lastChild, age: l5.lastChild,
             seen: l6.firstChild, update: l6.lastChild, updateTitle: '', versionTitle: '' };
  return v.tile;
}

const RESTART_TEXT = { '': 'restart', asked: 'restarting…', runs: 'still running', failed: 'restart failed' };

function drawTile(v) {
  const t = v.tile || makeTile(v);
  const now = Date.now();
  mark(t.el, 'state', v.state);
  mark(t.el, 'heard', v.heard ? 'yes' : 'no');
  mark(t.el, 'low', v.low ? 'true' : 'false');
  mark(t.el, 'update', v.update);
  mark(t.el, 'updateBad', UPDATE_BAD.has(v.update) ? 'true' : 'false');
  put(t.state, v.state);
  const m = modelInfo(v.model);
  put(t.model, v.model ? v.model + (m && m.kind ? ' · ' + m.kind : '') : 'model unknown');
  put(t.battery, v.V === null ? '– V' : v.V.toFixed(2) + ' V ' + v.I.toFixed(2) + ' A');
  put(t.temp, v.tem || '–');
  put(t.ip, v.ip || 'IP –');
  put(t.wifi, v.wifi ? ' · ' + v.wifi : '');
  put(t.version, v.version || 'version –');
  if (t.versionTitle !== v.version) t.version.title = (t.versionTitle = v.version);
  put(t.update, v.update.replace(/_/g, ' '));
  if (t.updateTitle !== v.updateTitle) t.update.title = (t.updateTitle = v.updateTitle);
  const restartable = canRestart && v.heard && v.state !== 'online';
  if (t.restart.hidden === restartable) t.restart.hidden = !restartable;
  if (restartable) {
    put(t.restart, RESTART_TEXT[v.restart]);
    if (t.restart.disabled !== (v.restart === 'asked')) t.restart.disabled = v.restart === 'asked';
  }
  drawAge(v, now);
  put(t.seen, lastSeen(v, now));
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

function shown(v, f) {
  return (!f.state || v.state === f.state) && (!f.model || v.model === f.model) &&
    (f.version === null || v.version === f.version) && (f.update === null || v.update === f.update) &&
    (!f.search || v.id.toLowerCase().includes(f.search));
}

// The select's value of "no filter" is "", so a real value is prefixed.
const optionValue = (k) => '=' + k;
const filterOf = (id) => { const x = $(id).value; return x ? x.slice(1) : null; };

const byId = (a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
const lowFirst = (x, y) => (x === y ? 0 : x === null ? 1 : y === null ? -1 : x - y);
const ORDERS = {
  id: byId,
  battery: (a, b) => lowFirst(a.V, b.V) || byId(a, b),
  temperature: (a, b) => lowFirst(Number.isNaN(a.temC) ? null : -a.temC, Number.isNaN(b.temC) ? null : -b.temC) ||
    byId(a, b),
  age: (a, b) => lastBeat(a) - lastBeat(b) || byId(a, b),
};

// The indices (into `seq`) of a longest increasing run of its values, in order:
// the tiles that may stay where they are.
function steady(seq) {
  const tails = [], prev = new Array(seq.length);
  for (let i = 0; i < seq.length; i++) {
    let lo = 0, hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (seq[tails[mid]] < seq[i]) lo = mid + 1; else hi = mid;
    }
    prev[i] = lo ? tails[lo - 1] : -1;
    tails[lo] = i;
  }
  const keep = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = prev[i]) keep.add(i);
  return keep;
}

// Puts the tiles in the chosen order and hides the ones the filters leave out.
// Only the tiles outside the longest run already in order are moved, so a
// sort that follows the heartbeats moves the vehicles that beat, not all the
// others behind them.
let placed = [];                 // the records in the order their tiles are in the page
function arrange() {
  const box = $('tiles');
  const f = { state: $('filter-state').value, model: $('filter-model').value, version: filterOf('filter-version'),
              update: filterOf('filter-update'), search: $('search').value.trim().toLowerCase() };
  const list = [...vehicles.values()].sort(ORDERS[sortKey()] || byId);
  placed.forEach((v, i) => { v.pos = i; });
  const keep = steady(list.map((v) => (v.pos === undefined ? -1 : v.pos)));
  let next = null, n = 0;
  for (let i = list.length - 1; i >= 0; i--) {
    const v = list[i], el = v.tile.el, hide = !shown(v, f);
    if (el.hidden !== hide) el.hidden = hide;
    if (!hide) n++;
    if (!keep.has(i) || v.pos === undefined) box.insertBefore(el, next);
    next = el;
  }
  placed = list;
  put($('count-shown'), String(n));
}

// The grid's columns: as many tiles of at least 17em as the width holds, all
// of one width in pixels, so that each tile is a layout of its own (its text
// never lays out the grid again). Set when the box changes size only.
function fitColumns(width) {
  const box = $('tiles');
  const em = parseFloat(getComputedStyle(box).fontSize) || 13.6, gap = 0.5 * em, min = 17 * em;
  const cols = Math.max(1, Math.floor((width + gap) / (min + gap)));
  const w = Math.floor(((width - (cols - 1) * gap) / cols) * 100) / 100;
  box.style.setProperty('--tile-w', Math.max(w, 100) + 'px');
}

// The summary of versions and update states: one button per value (a filter),
// the select beside it with the same values.
const chips = { versions: new Map(), updates: new Map() };
function drawCounts(box, sel, map, label, bad) {
  const keys = [...map.keys()].sort();
  const own = chips[box];
  const want = new Set(keys.slice(0, MAX_CHIPS));
  for (const [k, b] of own) if (!want.has(k)) { b.remove(); own.delete(k); }
  const chosen = filterOf(sel);
  let prev = null;
  for (const k of want) {
    let b = own.get(k);
    if (!b) {
      b = document.createElement('button');
      b.type = 'button';
      b.className = 'chip';
      b.dataset.key = k;
      b.dataset.bad = bad(k) ? 'true' : 'false';
      b.appendChild(document.createTextNode(label(k)));
      b.title = label(k);
      b.appendChild(document.createElement('b'));
      own.set(k, b);
    }
    if (prev ? prev.nextSibling !== b : $(box).firstChild !== b) $(box).insertBefore(b, prev ? prev.nextSibling : $(box).firstChild);
    prev = b;
    put(b.lastChild, String(map.get(k)));
    b.setAttribute('aria-pressed', chosen === k ? 'true' : 'false');
  }
  // the select: the same values, the one chosen kept while any vehicle has it
  const s = $(sel);
  const have = [...s.options].slice(1).map((o) => o.value.slice(1));
  if (have.join('\n') !== keys.join('\n')) {
    const value = s.value;
    while (s.options.length > 1) s.remove(1);
    for (const k of keys) {
      const o = document.createElement('option');
      o.value = optionValue(k);
      o.textContent = label(k);
      s.appendChild(o);
    }
    s.value = keys.includes(value.slice(1)) ? value : '';
    if (s.value !== value) orderDirty = true;
  }
}

function drawHistory() {
  const box = $('history');
  if (historyReset) {
    historyReset = false;
    box.textContent = '';
  }
  for (const e of historyNew) {
    const li = document.createElement('li');
    li.dataset.state = e.to;
    li.dataset.id = e.id;
    li.textContent = clock(e.time) + '  ' + e.id + '  ' + (e.from ? e.from + ' → ' : '') + e.to;
    box.insertBefore(li, box.firstChild);
  }
  historyNew.length = 0;
  while (box.children.length > MAX_HISTORY) box.lastChild.remove();
  put($('history-count'), String(box.children.length));
}

function drawBridge() {
  const el = $('bridge');
  if (el.hidden !== !bridge) el.hidden = !bridge;
  if (!bridge) return;
  mark(el, 'state', bridge.state === 'connected' ? 'yes' : bridge.state === 'disconnected' ? 'no' : 'unknown');
  put(el, 'bridge ' + (bridge.state === 'connected' ? 'up' : bridge.state === 'disconnected' ? 'down' : 'state unknown') +
      (bridge.since ? ' since ' + clock(bridge.since) : ''));
}

function render() {
  frame = 0;
  for (const v of dirty) drawTile(v);
  dirty.clear();
  if (ageTick) {
    ageTick = false;
    const now = Date.now();
    for (const v of vehicles.values()) {
      if (!v.tile) continue;
      drawAge(v, now);
      if (v.state !== 'online') put(v.tile.seen, lastSeen(v, now));
    }
  }
  if (summaryDirty) {
    summaryDirty = false;
    drawCounts('versions', 'filter-version', versionCounts, (k) => k || 'none yet', () => false);
    drawCounts('updates', 'filter-update', updateCounts, (k) => (k ? k.replace(/_/g, ' ') : 'no report'),
               (k) => UPDATE_BAD.has(k));
  }
  const now = performance.now();
  if (orderDirty) {
    if (now - lastSort >= RESORT_MS || sortKey() === 'id') {
      orderDirty = false;
      lastSort = now;
      arrange();
    }
  }
  if (historyNew.length || historyReset) drawHistory();
  drawBridge();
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

function refilter() { orderDirty = true; summaryDirty = true; lastSort = 0; schedule(); }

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
  canRestart = cfg.drive !== false;
  if (cfg.models && !Array.isArray(cfg.models)) {
    for (const code of Object.keys(cfg.models).sort()) { modelsSeen.add(code); addModelOption(code); }
  }
  for (const v of Array.isArray(cfg.vehicles) ? cfg.vehicles : []) {
    if (v && isText(v.id) && ID_RE.test(v.id)) record(v.id, isText(v.model) ? v.model : '');
  }
  for (const id of ['filter-state', 'filter-model', 'filter-version', 'filter-update', 'sort']) {
    $(id).addEventListener('change', refilter);
  }
  $('search').addEventListener('input', refilter);
  for (const [box, sel] of [['versions', 'filter-version'], ['updates', 'filter-update']]) {
    $(box).addEventListener('click', (e) => {
      const b = e.target.closest('.chip');
      if (!b) return;
      const value = optionValue(b.dataset.key);
      $(sel).value = $(sel).value === value ? '' : value;
      summaryDirty = true;
      refilter();
    });
  }
  $('tiles').addEventListener('click', (e) => {
    const b = e.target.closest('[data-test="restart"]');
    if (!b) return;
    e.preventDefault();
    e.stopPropagation();
    const v = vehicles.get(b.closest('.tile').dataset.id);
    if (v && v.restart !== 'asked') askRestart(v);
  });
  new ResizeObserver((entries) => fitColumns(entries[entries.length - 1].contentRect.width)).observe($('tiles'));
  setInterval(() => { ageTick = true; schedule(); }, 1000);
  pollStatus();
  setInterval(pollStatus, POLL_MS);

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
