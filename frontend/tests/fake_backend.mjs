// A stand-in for the loopback web shell, for the browser tests and the benchmark:
// the same HTTP shape (POST /api/<Method> with a JSON array, 200 with the result or
// 400 with {"error": code}, server-sent events on /api/events, thumbnails under
// /thumb/), answering from a scripted session instead of real phones. Nothing here
// touches the network beyond its own loopback port; searching is simulated.
//
// The test drives it through POST /test/<command> (see `control` below).
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { randomBytes } from 'node:crypto';

const mime = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

function dateMonthsBack(months, now = new Date()) {
  const d = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() - months, now.getUTCDate()));
  return d.toISOString().slice(0, 10);
}

/** A library of n items, oldest first, every sixth a video, one day apart from 2021. */
export function makeLibrary(n, { safeEvery = 0, start = Date.UTC(2021, 0, 1, 9, 30) } = {}) {
  const assets = [];
  for (let i = 0; i < n; i++) {
    const video = i % 6 === 5;
    const created = new Date(start + i * 86_400_000 / Math.max(1, Math.ceil(n / 1500))).toISOString().replace('.000Z', 'Z');
    assets.push({
      id: `A${String(i + 1).padStart(6, '0')}`,
      kind: video ? 'video' : 'photo',
      name: `IMG_${String(1000 + i).padStart(4, '0')}.${video ? 'MOV' : 'HEIC'}`,
      created,
      duration: video ? 3 + (i % 90) + 0.4 : null,
      size: video ? 24_000_000 + i : 2_400_000 + i * 10,
      safe: safeEvery > 0 && i % safeEvery === 0,
    });
  }
  return assets;
}

function defaultState() {
  return {
    seq: 0, // "transfer" events sent so far
    devices: [], // paired phones: {id, name, model, os, host, port, fp, destination, autoDelete, keepMonths, keepSince}
    found: [], // found phones: {key, id, name, os, host, port, transport, fp}
    searchFinds: [], // what the next Discover finds
    searchDelayMs: 400,
    pairCode: '7K3M9QX2',
    libraries: {}, // device id -> list of assets {id, kind, name, created, duration, size, safe}
    gone: {}, // device id -> Map(id -> {item, by})
    deleteCap: {}, // device id -> "trash" | "unsupported"
    job: null,
    stepMs: 350,
    faults: {}, // method -> code (fails once); "stop" -> code that stops the job at its next asset
    holds: {}, // method -> the calls waiting for the test to release them
    openFails: {}, // device id -> code
    calls: [], // every call, for the test to read
    chosenFolder: '/home/quaylark/Pictures/From phone',
  };
}

export function startFakeBackend({
  port = 0,
  dist,
  token = randomBytes(16).toString('hex'),
  thumbs = randomBytes(16).toString('hex'),
} = {}) {
  let st = defaultState();
  const clients = new Set();
  let streamsHeld = null; // the pages waiting to connect while the streams are held

  function emit(event, payload) {
    const chunk = `event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`;
    for (const res of clients) res.write(chunk);
  }

  class CodeError extends Error {}
  const fail = (code) => {
    throw new CodeError(code);
  };
  const once = (method) => {
    const code = st.faults[method];
    if (code) {
      delete st.faults[method];
      fail(code);
    }
  };

  function cutoffOf(d) {
    if (d.keepSince) return d.keepSince;
    if (d.keepMonths > 0) return dateMonthsBack(d.keepMonths);
    return '';
  }

  function phoneOf(d) {
    const f = st.found.find((x) => x.id === d.id);
    const open = st.libraries[d.id] !== undefined && st.opened?.has(d.id);
    return {
      key: d.id, id: d.id, name: d.name, model: d.model, os: d.os,
      host: f ? f.host : d.host, port: f ? f.port : d.port, transport: f ? f.transport : 'wifi',
      usb: false, paired: true, online: Boolean(f) || Boolean(open), fpPrefix: d.fp.slice(0, 16),
      destination: d.destination, autoDelete: d.autoDelete, keepMonths: d.keepMonths, keepSince: d.keepSince,
      keepCutoff: cutoffOf(d),
    };
  }

  function phones() {
    const list = st.devices.map(phoneOf);
    for (const f of st.found) {
      if (st.devices.some((d) => d.id === f.key)) continue;
      list.push({
        key: f.key, id: f.id, name: f.name, model: '', os: f.os, host: f.host, port: f.port, transport: f.transport,
        usb: false, paired: false, online: true, fpPrefix: f.fp.slice(0, 16), destination: '', autoDelete: false,
        keepMonths: 0, keepSince: '', keepCutoff: '',
      });
    }
    const rank = (p) => [p.online ? 0 : 1, p.transport === 'cable' ? 0 : 1, p.paired ? 0 : 1];
    return list.sort((a, b) => {
      const ra = rank(a);
      const rb = rank(b);
      for (let i = 0; i < 3; i++) if (ra[i] !== rb[i]) return ra[i] - rb[i];
      return a.name.toLowerCase() < b.name.toLowerCase() ? -1 : a.name.toLowerCase() > b.name.toLowerCase() ? 1 : 0;
    });
  }

  const device = (id) => st.devices.find((d) => d.id === id) ?? fail('unknown_phone');
  const opened = (id) => {
    device(id);
    if (!st.opened?.has(id)) fail('unreachable');
  };

  function items(id) {
    const list = (st.libraries[id] ?? []).map((a) => ({
      id: a.id, kind: a.kind, name: a.name, created: a.created, duration: a.duration, size: a.size,
      safe: a.safe, gone: false, goneBy: '',
    }));
    const gone = [...(st.gone[id]?.values() ?? [])].map((g) => ({ ...g.item, duration: null, safe: true, gone: true, goneBy: g.by }));
    gone.sort((a, b) => (a.created < b.created ? 1 : -1));
    return list.concat(gone);
  }

  function summary(id) {
    const sorted = items(id).sort((a, b) => (a.created < b.created ? -1 : a.created > b.created ? 1 : 0));
    let safeUpTo = '';
    let notSafe = null;
    for (const it of sorted) {
      if (!it.safe) {
        notSafe = it;
        break;
      }
      safeUpTo = it.created;
    }
    let deletedUpTo = '';
    for (const it of sorted) {
      if (!it.gone) break;
      deletedUpTo = it.created;
    }
    return { safeUpTo, notSafe, deletedUpTo, deletedOnPhone: sorted.filter((i) => i.gone && i.goneBy === 'phone').length };
  }

  // --- the transfer job -------------------------------------------------------
  // As the session does: an event carries the marks since the event before and its
  // number; Progress gives every mark as it stands and the number of the last event.
  function snapshot(forEvent) {
    const j = st.job;
    const s = {
      device: j.device, state: j.state, done: j.next, total: j.assets.length,
      bytesDone: j.finished + j.current, bytesTotal: j.bytesTotal,
      file: j.state === 'running' ? j.file : '', speed: j.state === 'running' ? j.speed : 0,
      failed: j.state === 'running' ? [] : [...j.failed], failedCount: j.failed.length,
      safe: j.state === 'verified' || j.state === 'failed' ? [...j.safe] : null,
      freedBytes: j.safeBytes, marks: forEvent ? j.marks : { ...j.allMarks }, error: j.errCode,
      seq: forEvent ? ++st.seq : st.seq,
    };
    if (forEvent) j.marks = {};
    return s;
  }
  const send = () => emit('transfer', snapshot(true));
  function mark(j, id, m) {
    j.marks[id] = m;
    if (m) j.allMarks[id] = m;
    else delete j.allMarks[id];
  }

  function stopTimer() {
    if (st.job?.timer) clearTimeout(st.job.timer);
    if (st.job) st.job.timer = null;
  }

  function step() {
    const j = st.job;
    if (!j || j.state !== 'running') return;
    if (j.next >= j.assets.length) {
      j.state = j.failed.length ? 'failed' : 'verified';
      send();
      autoDelete(j);
      return;
    }
    const a = j.assets[j.next];
    if (st.faults.stop) {
      j.errCode = st.faults.stop;
      delete st.faults.stop;
      mark(j, a.id, '');
      j.current = 0;
      j.state = 'paused';
      send();
      return;
    }
    j.file = a.name;
    mark(j, a.id, 'sending');
    j.current = 0;
    send();
    // Halfway through the asset's bytes, then done.
    j.timer = setTimeout(() => {
      if (j.state !== 'running') return;
      j.current = Math.floor(a.size / 2);
      j.speed = a.size / (st.stepMs / 1000);
      send();
      j.timer = setTimeout(() => {
        if (j.state !== 'running') return;
        j.current = 0;
        j.finished += a.size;
        j.next++;
        if (a.failCopy) {
          j.failed.push(a.id);
          mark(j, a.id, 'failed');
        } else {
          a.safe = true;
          j.safe.push(a.id);
          j.safeBytes += a.size;
          mark(j, a.id, 'verified');
        }
        send();
        j.timer = setTimeout(step, 20);
      }, st.stepMs / 2);
    }, st.stepMs / 2);
  }

  function start(id, ids) {
    if (!Array.isArray(ids) || ids.length === 0) fail('nothing_to_move');
    const d = device(id);
    opened(id);
    if (!d.destination) fail('no_destination');
    const lib = st.libraries[id] ?? fail('bad_request');
    const wanted = new Set(ids);
    const assets = lib.filter((a) => wanted.has(a.id));
    if (assets.length !== wanted.size) fail('not_found');
    once('Start');
    if (st.job?.state === 'running') fail('busy');
    assets.sort((a, b) => (a.created < b.created ? -1 : 1));
    st.job = {
      device: id, assets, next: 0, state: 'running', errCode: '', failed: [], safe: [], safeBytes: 0, finished: 0,
      current: 0, bytesTotal: assets.reduce((s, a) => s + a.size, 0), file: '', speed: 0, marks: {}, allMarks: {},
      timer: null,
    };
    send();
    st.job.timer = setTimeout(step, 30);
  }

  function autoDelete(j) {
    const d = st.devices.find((x) => x.id === j.device);
    if (!d || !d.autoDelete || j.state !== 'verified' || j.safe.length === 0) return;
    const cutoff = cutoffOf(d);
    const ids = j.safe.filter((id) => {
      const a = j.assets.find((x) => x.id === id);
      return !(cutoff && a && a.created.slice(0, 10) >= cutoff);
    });
    if (ids.length === 0) return;
    setTimeout(() => {
      try {
        const result = del(j.device, ids);
        emit('delete', { device: j.device, result, error: result.error });
      } catch (e) {
        emit('delete', { device: j.device, result: { deleted: null, kept: null, freedBytes: 0, error: '' }, error: e.message });
      }
    }, 50);
  }

  function del(id, ids) {
    if (!Array.isArray(ids) || ids.length === 0) fail('bad_request');
    const d = device(id);
    opened(id);
    once('Delete');
    if (st.deleteStopped) {
      delete st.deleteStopped;
      fail('cancelled');
    }
    const lib = st.libraries[id];
    const cutoff = cutoffOf(d);
    const kept = {};
    const add = (r) => (kept[r] = (kept[r] ?? 0) + 1);
    const deleted = [];
    let freed = 0;
    let candidates = 0;
    for (const aid of ids) {
      const a = lib.find((x) => x.id === aid);
      if (!a) {
        add('not_found');
        continue;
      }
      if (cutoff && a.created.slice(0, 10) >= cutoff) {
        add('keep_window');
        continue;
      }
      candidates++;
      if (!a.safe) {
        add('not_safe');
        continue;
      }
      // A copy that no longer matched when read back from the laptop's disk.
      if (st.changedOnLaptop?.includes(aid)) {
        add('changed_on_laptop');
        continue;
      }
      deleted.push(aid);
      freed += a.size;
    }
    if (candidates === 0) return { deleted: null, kept, freedBytes: 0, error: '' };
    // A phone that deletes the first n, then refuses the rest (its user said no to a
    // later request): what went is kept with the reason the rest did not.
    let error = '';
    const stop = st.deleteStopsAfter;
    if (stop && deleted.length > stop.n) {
      delete st.deleteStopsAfter;
      for (const aid of deleted.splice(stop.n)) freed -= lib.find((x) => x.id === aid).size;
      if (deleted.length === 0) fail(stop.code);
      error = stop.code;
    }
    st.gone[id] ??= new Map();
    for (const aid of deleted) {
      const a = lib.find((x) => x.id === aid);
      st.gone[id].set(aid, { item: { ...a, gone: true, goneBy: 'quaylark' }, by: 'quaylark' });
    }
    st.libraries[id] = lib.filter((a) => !deleted.includes(a.id));
    return { deleted, kept, freedBytes: freed, error };
  }

  // --- the bound methods ------------------------------------------------------
  const methods = {
    Phones: () => phones(),
    async Discover() {
      await new Promise((r) => setTimeout(r, st.searchDelayMs));
      for (const f of st.searchFinds) if (!st.found.some((x) => x.key === f.key)) st.found.push(f);
      return phones();
    },
    Progress: () => (st.job ? snapshot(false) : null),
    AddAddress(text) {
      once('AddAddress');
      const t = String(text ?? '').trim();
      const m = /^(\d{1,3}(?:\.\d{1,3}){3})(?::(\d{1,5}))?$/.exec(t);
      if (!m) fail('address');
      const host = m[1];
      const port = m[2] ? Number(m[2]) : 41820;
      const known = st.devices.find((d) => d.host === host);
      if (known) {
        if (!st.found.some((f) => f.key === known.id)) {
          st.found.push({ key: known.id, id: known.id, name: known.name, os: known.os, host, port, transport: 'wifi', fp: known.fp });
        }
        return phoneOf(known);
      }
      const reach = st.addressBook?.[host] ?? fail('unreachable');
      const f = { ...reach, key: reach.id, host, port, transport: 'wifi' };
      st.found = st.found.filter((x) => x.key !== f.key).concat([f]);
      return phones().find((p) => p.key === f.key);
    },
    async Pair(key, code) {
      if (st.pairDelayMs) await new Promise((r) => setTimeout(r, st.pairDelayMs));
      const f = st.found.find((x) => x.key === key) ?? st.devices.find((d) => d.id === key) ?? fail('unknown_phone');
      const c = String(code ?? '');
      if (!/^[A-Z0-9]{4}-?[A-Z0-9]{4}$/i.test(c.trim())) fail('code_typing');
      once('Pair');
      if (c.replace('-', '').toUpperCase() !== st.pairCode) fail('bad_code');
      const id = f.id;
      const old = st.devices.find((d) => d.id === id);
      if (!old) {
        st.devices.push({
          id, name: f.name, model: f.model ?? 'Phone', os: f.os, host: f.host, port: f.port, fp: f.fp,
          destination: '', autoDelete: false, keepMonths: 0, keepSince: '',
        });
      }
      st.found = st.found.map((x) => (x.key === key ? { ...x, key: id } : x));
      return phoneOf(st.devices.find((d) => d.id === id));
    },
    Open(id) {
      device(id);
      const code = st.openFails[id];
      if (code) fail(code);
      st.opened ??= new Set();
      st.opened.add(id);
      return { phone: phoneOf(device(id)), delete: st.deleteCap[id] ?? 'trash' };
    },
    ListAssets(id) {
      opened(id);
      once('ListAssets');
      return items(id);
    },
    Summary(id) {
      opened(id);
      return summary(id);
    },
    SetKeep(id, months, since) {
      const d = device(id);
      if (!Number.isInteger(months) || months < 0 || months > 120) fail('bad_request');
      if (months > 0 && since) fail('bad_request');
      if (since && !/^\d{4}-\d{2}-\d{2}$/.test(since)) fail('bad_request');
      d.keepMonths = months;
      d.keepSince = since ?? '';
      return phoneOf(d);
    },
    ChooseFolder(id, current) {
      device(id);
      once('ChooseFolder');
      const choice = st.chosenFolder;
      if (choice) device(id).destination = choice;
      return choice ?? current ?? '';
    },
    SetAutoDelete(id, on) {
      device(id).autoDelete = Boolean(on);
      return null;
    },
    Forget(id) {
      device(id);
      if (st.job?.device === id && st.job.state === 'running') fail('busy');
      st.devices = st.devices.filter((d) => d.id !== id);
      st.found = st.found.filter((f) => f.key !== id);
      st.opened?.delete(id);
      return null;
    },
    OpenPhoto(id, asset) {
      device(id);
      if (!st.gone[id]?.has(asset) && !(st.libraries[id] ?? []).some((a) => a.id === asset && a.safe)) fail('not_found');
      st.openedPhotos = (st.openedPhotos ?? []).concat([asset]);
      return null;
    },
    ShowPhoto(id, asset) {
      device(id);
      if (!st.gone[id]?.has(asset) && !(st.libraries[id] ?? []).some((a) => a.id === asset && a.safe)) fail('not_found');
      st.shownPhotos = (st.shownPhotos ?? []).concat([asset]);
      return null;
    },
    // The desktop window's own method, answering its close question.
    CloseWindow() {
      st.closeAsked = (st.closeAsked ?? 0) + 1;
      return null;
    },
    Start: (id, ids) => (start(id, ids), null),
    Pause() {
      const j = st.job;
      if (!j || j.state !== 'running') fail('no_transfer');
      stopTimer();
      const a = j.assets[j.next];
      if (a) mark(j, a.id, '');
      j.current = 0;
      j.state = 'paused';
      send();
      return null;
    },
    Resume() {
      const j = st.job;
      if (!j || j.state === 'running' || j.state === 'verified') fail('no_transfer');
      if (j.state === 'failed' && j.next === j.assets.length) {
        j.assets = j.assets.filter((a) => j.failed.includes(a.id));
        for (const a of j.assets) delete a.failCopy;
        j.next = 0;
        j.failed = [];
        j.safe = [];
        j.safeBytes = 0;
        j.finished = 0;
        j.bytesTotal = j.assets.reduce((s, a) => s + a.size, 0);
      }
      j.state = 'running';
      j.errCode = '';
      send();
      j.timer = setTimeout(step, 30);
      return null;
    },
    Delete: (id, ids) => del(id, ids),
    /** The check of the copies stopped: a deletion still to answer asks the phone nothing. */
    StopDelete(id) {
      device(id);
      st.deleteStopped = true;
      return null;
    },
  };

  // --- test control -----------------------------------------------------------
  const control = {
    reset(body) {
      stopTimer();
      for (const waiting of Object.values(st.holds)) for (const go of waiting) go();
      control.letStreams();
      st = { ...defaultState(), ...body?.state };
      return { ok: true };
    },
    /** Adds a paired phone with a library: {device, library: {n, safeEvery}, found}. */
    addPhone({ device: d, library, found, deleteCap, assets }) {
      st.devices.push({
        model: 'Phone', os: 'android', host: '127.0.0.2', port: 41820, fp: 'ab'.repeat(32), destination: '',
        autoDelete: false, keepMonths: 0, keepSince: '', ...d,
      });
      st.libraries[d.id] = assets ?? makeLibrary(library?.n ?? 0, library ?? {});
      if (deleteCap) st.deleteCap[d.id] = deleteCap;
      if (found) st.found.push({ key: d.id, id: d.id, name: d.name, os: d.os ?? 'android', host: d.host ?? '127.0.0.2', port: 41820, transport: found, fp: 'ab'.repeat(32) });
      return { ok: true };
    },
    /** A phone the next search finds, or one reachable by typing its address. */
    addCandidate({ candidate, searchable, library }) {
      const c = { fp: 'cd'.repeat(32), os: 'android', model: 'Phone', port: 41820, transport: 'wifi', ...candidate, key: candidate.id };
      if (searchable) st.searchFinds.push(c);
      st.addressBook = { ...st.addressBook, [c.host]: c };
      st.libraries[c.id] = makeLibrary(library?.n ?? 0, library ?? {});
      return { ok: true };
    },
    set(body) {
      Object.assign(st, body);
      return { ok: true };
    },
    /** Calls of method wait from now on until release: a state seen while a call runs stays put. */
    hold({ method }) {
      st.holds[method] ??= [];
      return { ok: true };
    },
    release({ method }) {
      const waiting = st.holds[method] ?? [];
      delete st.holds[method];
      for (const go of waiting) go();
      return { ok: true, released: waiting.length };
    },
    fault({ method, code }) {
      st.faults[method] = code;
      return { ok: true };
    },
    failCopy({ device: id, ids }) {
      for (const a of st.libraries[id]) if (ids.includes(a.id)) a.failCopy = true;
      return { ok: true };
    },
    emit({ event, payload }) {
      emit(event, payload);
      return { ok: true };
    },
    /** Ends every page's event stream, as the application does to one that falls behind; new streams wait for letStreams. */
    dropStreams() {
      streamsHeld ??= [];
      for (const c of clients) c.end();
      clients.clear();
      return { ok: true };
    },
    letStreams() {
      const waiting = streamsHeld ?? [];
      streamsHeld = null;
      for (const go of waiting) go();
      return { ok: true, waiting: waiting.length };
    },
    streams() {
      return { open: clients.size, waiting: streamsHeld?.length ?? 0 };
    },
    calls() {
      return st.calls;
    },
    state() {
      return { job: st.job && { ...st.job, timer: undefined, assets: st.job.assets.map((a) => a.id) }, devices: st.devices, openedPhotos: st.openedPhotos ?? [] };
    },
  };

  // --- HTTP -------------------------------------------------------------------
  // As the web shell: the API takes the token as a Bearer header, thumbnails their own
  // secret in the path; no cookie.
  function authorised(req) {
    return (req.headers.authorization ?? '') === `Bearer ${token}`;
  }

  async function body(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    return text ? JSON.parse(text) : undefined;
  }

  function json(res, status, value) {
    const text = JSON.stringify(value);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(text);
  }

  function thumb(res, asset) {
    let h = 0;
    for (const ch of asset) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
    const hue = h % 360;
    const hue2 = (hue + 40) % 360;
    const sun = 20 + (h % 50);
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="hsl(${hue} 70% 72%)"/><stop offset="1" stop-color="hsl(${hue2} 60% 55%)"/></linearGradient></defs>
<rect width="256" height="256" fill="url(#g)"/><circle cx="${60 + (h % 140)}" cy="${70 + (h % 30)}" r="${sun}" fill="hsl(50 95% 70%)"/>
<path d="M0 200 L${60 + (h % 50)} ${140 + (h % 30)} L${130 + (h % 40)} 190 L${190 + (h % 30)} ${130 + (h % 40)} L256 180 V256 H0Z" fill="hsl(${(hue + 180) % 360} 35% 30%)"/></svg>`;
    res.writeHead(200, { 'Content-Type': 'image/svg+xml', 'Cache-Control': 'private, max-age=3600' });
    res.end(svg);
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
      if (url.pathname.startsWith('/test/') && req.method === 'POST') {
        const cmd = url.pathname.slice(6);
        if (!control[cmd]) return json(res, 404, { error: 'no such command' });
        return json(res, 200, control[cmd](await body(req)));
      }
      if (url.pathname === '/' || url.pathname === '/index.html') {
        const html = await readFile(join(dist, 'index.html'));
        res.writeHead(200, { 'Content-Type': mime['.html'], 'Cache-Control': 'no-store' });
        res.end(html);
        return;
      }
      if (url.pathname.startsWith('/assets/')) {
        const file = normalize(join(dist, url.pathname));
        if (!file.startsWith(dist)) return json(res, 404, { error: 'not found' });
        const data = await readFile(file).catch(() => null);
        if (!data) return json(res, 404, { error: 'not found' });
        res.writeHead(200, { 'Content-Type': mime[extname(file)] ?? 'application/octet-stream' });
        res.end(data);
        return;
      }
      const thumbPrefix = `/t/${thumbs}/thumb/`;
      const m = url.pathname.startsWith(thumbPrefix) && /^([^/]+)\/([^/]+)$/.exec(url.pathname.slice(thumbPrefix.length));
      if (m) return thumb(res, decodeURIComponent(m[2]));
      if (!authorised(req)) {
        res.writeHead(401).end('unauthorised');
        return;
      }
      if (url.pathname === '/api/events') {
        // While the test holds the streams, a page that connects waits unanswered.
        if (streamsHeld) await new Promise((go) => streamsHeld.push(go));
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
        res.write('retry: 200\n: hello\n\n');
        clients.add(res);
        req.on('close', () => clients.delete(res));
        return;
      }
      if (url.pathname.startsWith('/api/') && req.method === 'POST') {
        const name = url.pathname.slice(5);
        const args = (await body(req)) ?? [];
        if (!Array.isArray(args)) return json(res, 400, { error: 'bad_request' });
        st.calls.push({ name, args });
        if (!Object.prototype.hasOwnProperty.call(methods, name)) return json(res, 404, { error: 'no such method' });
        try {
          if (st.holds[name]) await new Promise((go) => st.holds[name].push(go));
          const result = await methods[name](...args);
          return json(res, 200, result ?? null);
        } catch (e) {
          if (e instanceof CodeError) return json(res, 400, { error: e.message });
          throw e;
        }
      }
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('404 page not found\n');
    } catch (e) {
      res.writeHead(500).end(String(e?.stack ?? e));
    }
  });

  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      const { port: p } = server.address();
      resolve({
        url: `http://127.0.0.1:${p}`,
        // The page's link: the secrets in the fragment, as the web shell prints it.
        link: `http://127.0.0.1:${p}/#token=${token}&thumbs=${thumbs}`,
        token,
        thumbs,
        async close() {
          stopTimer();
          for (const c of clients) c.end();
          await new Promise((r) => server.close(r));
        },
      });
    });
  });
}

// Run on its own: `node tests/fake_backend.mjs [port]` serves dist with a demo phone.
if (import.meta.url === `file://${process.argv[1]}`) {
  const dist = new URL('../dist/', import.meta.url).pathname.replace(/\/$/, '');
  const b = await startFakeBackend({ port: Number(process.argv[2] ?? 0), dist });
  await fetch(`${b.url}/test/addPhone`, {
    method: 'POST',
    body: JSON.stringify({ device: { id: 'P1', name: 'Pixel 8', destination: '/home/me/Pictures' }, library: { n: 200, safeEvery: 3 }, found: 'wifi' }),
  });
  console.log(b.link);
}
