// node tests/player/play.mjs TABLE: plays each FLV file of TABLE in flv.js
// in headless Chromium, over a loopback HTTP server with Range support
// limited to about 512 KB/s, and checks what a viewer would see: flv.js
// reads the file's duration and its keyframe index, and a seek far past
// what has been loaded lands on the keyframe at or before the target and
// plays on. The expected answers come from ffprobe's packets.
//
// TABLE: a line a case, "NAME EXPECT FILE [SHARES]": SHARES, where to
// seek, in percent of its keyframes (75 unless told, 75,25 for two seeks,
// each in a page of its own); EXPECT is plays (every check
// must pass), unseekable (the seek check must fail: a file the checks must
// catch), timeline (every check but the seek must pass, and the seek must
// fail: flv.js's own limit) or known (a failure already known: some check
// must fail). Prints a
// line a case; status 1 if any case went other than expected.
//
// Environment: FLVKEYS_PLAYER_NPM, the folder where npm installed
// puppeteer-core and flv.js; CHROMIUM, the browser (/usr/bin/chromium);
// FLVKEYS_PLAYER_PIDFILE, where the browser's process id is written, so
// that whoever started this can end the browser's process group whatever
// happens here.
import { execFileSync } from 'node:child_process';
import { createReadStream, readFileSync, statSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const kRate = 512 * 1024;        // bytes a second the server sends, per response
const kChunk = 16 * 1024;        // bytes written at a time
const kFrames = 2;               // how far, in video frames, a landing may be off
const kMarginSeconds = 5;        // how far past the buffered end the target must be
const kDurationSlack = 0.1;      // seconds the read duration may differ by
const kRunLimit = 300 * 1000;    // milliseconds for the whole run
const limits = {                 // for the page
  start: 10000, seek: 6000, play: 5000,  // milliseconds each wait may take
  settle: 200,                   // milliseconds with no further seek: landed
  startedAt: 0.5,                // seconds played before the seek
  playOn: 1,                     // seconds playback must go on from the landing
};

const here = path.dirname(new URL(import.meta.url).pathname);
const npm = process.env.FLVKEYS_PLAYER_NPM;
const require = createRequire(path.join(npm, 'package.json'));
const puppeteer = require('puppeteer-core');
const flvjs = require.resolve('flv.js/dist/flv.min.js');

const cases = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.trim())
  .map((l) => {
    const [name, expect, file, shares] = l.split(' ');
    return { name, expect, file, shares: (shares || '75').split(',').map((p) => p / 100) };
  });

// probe(FILE): what ffprobe finds in FILE: its first timestamp, its duration
// (to the end of the stream that ends last, with its last frame), a video
// frame's duration, and its video keyframes (offset, timestamp), all in
// seconds.
function probe(file) {
  // Quiet: a file cut inside a tag makes it say so.
  const out = execFileSync('ffprobe', ['-v', 'quiet', '-show_entries',
    'packet=codec_type,dts_time,duration_time,pos,flags', '-of', 'json', file], { maxBuffer: 64 << 20 });
  const packets = JSON.parse(out).packets.filter((p) => p.dts_time !== undefined);
  const first = Math.min(...packets.map((p) => +p.dts_time));
  const last = Math.max(...packets.map((p) => +p.dts_time + +(p.duration_time || 0)));
  const video = packets.filter((p) => p.codec_type === 'video');
  const keyframes = video.filter((p) => p.flags.startsWith('K')).map((p) => ({ pos: +p.pos, time: +p.dts_time }));
  return { first, duration: last - first, frame: video.length ? +video[0].duration_time : 0, keyframes };
}

// The server: the page, flv.js, the file of the case being played (with
// Range, at kRate), and how many of its bytes went out and from where each
// request for it started since the case began.
let media = null;
let sent = 0;         // bytes of media sent
let starts = [];      // where each request for media started, in order
const server = http.createServer((req, res) => {
  const send = (status, type, body) => { res.writeHead(status, { 'Content-Type': type }); res.end(body); };
  if (req.url === '/') return send(200, 'text/html', readFileSync(path.join(here, 'page.html')));
  if (req.url === '/flv.js') return send(200, 'text/javascript', readFileSync(flvjs));
  if (req.url === '/served') return send(200, 'application/json', JSON.stringify({ sent, starts }));
  if (!media || req.url !== '/media.flv') return send(404, 'text/plain', 'not here');
  const size = statSync(media).size;
  let from = 0, to = size - 1, status = 200;
  const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
  if (range) {
    from = +range[1];
    to = range[2] ? Math.min(+range[2], size - 1) : size - 1;
    if (from >= size) { res.writeHead(416, { 'Content-Range': `bytes */${size}` }); return res.end(); }
    status = 206;
  }
  res.writeHead(status, {
    'Content-Type': 'video/x-flv', 'Accept-Ranges': 'bytes', 'Content-Length': to - from + 1,
    ...(range ? { 'Content-Range': `bytes ${from}-${to}/${size}` } : {}),
  });
  starts.push(from);
  const started = Date.now();
  let out = 0;
  const stream = createReadStream(media, { start: from, end: to, highWaterMark: kChunk });
  stream.on('data', (chunk) => {
    stream.pause();
    out += chunk.length;
    sent += chunk.length;
    res.write(chunk);
    setTimeout(() => stream.resume(), Math.max(0, out / kRate * 1000 - (Date.now() - started)));
  });
  stream.on('end', () => res.end());
  stream.on('error', () => res.destroy());
  res.on('close', () => stream.destroy());
});

let browser = null;
const profile = mkdtempSync(path.join(os.tmpdir(), 'flvkeys-player-'));
// cleanup(): ends the browser's whole process group (puppeteer starts it as
// a group of its own) and the server, and removes the browser's profile.
function cleanup() {
  const child = browser && browser.process();
  if (child && child.exitCode === null) {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { child.kill('SIGKILL'); }
  }
  server.close();
  server.closeAllConnections();
  try { rmSync(profile, { recursive: true, force: true, maxRetries: 10 }); } catch (e) { console.log(`player: ${e.message}`); }
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => { console.log(`player: ${signal}: stopping`); cleanup(); process.exit(1); });
}
setTimeout(() => { console.log(`player: not done in ${kRunLimit / 1000} s: stopping`); cleanup(); process.exit(1); },
  kRunLimit).unref();

// check(SEEN, WANT): what went wrong, a phrase each, keyed by check: what
// the page saw against what ffprobe found.
function check(seen, want) {
  const wrong = {};
  const info = seen.info;
  if (seen.error) wrong.error = `flv.js: ${seen.error}`;
  if (!info) { wrong.info = 'flv.js gave no media information'; return wrong; }
  if (Math.abs(info.duration / 1000 - want.duration) > kDurationSlack) {
    wrong.duration = `flv.js read duration ${info.duration / 1000} s, not ${want.duration.toFixed(3)}`;
  }
  if (!info.hasKeyframesIndex) {
    wrong.index = 'flv.js found no keyframe index';
  } else {
    // The index as flv.js read it from onMetaData (it seeks with all but
    // the first entry, which it takes for a configuration tag).
    const index = seen.keyframes || { times: [], filepositions: [] };
    const times = index.times.slice(1);
    const stray = times.filter((t, i) => !want.keyframes.some(
      (k) => k.pos === index.filepositions[i + 1] && Math.abs(k.time - t) <= 0.001));
    if (stray.length) wrong.index = `${stray.length} of its ${times.length} index entries past the first are not keyframes`;
    else if (times.length < want.keyframes.length) {
      wrong.index = `its index has ${times.length} of ${want.keyframes.length} keyframes past its first entry`;
    }
  }
  if (seen.stuck === 'starting to play') return { ...wrong, play: `stuck ${seen.stuck}` };
  const before = seen.before;
  // The first keyframe, of a file of one keyframe group, was loaded first;
  // the seek must load from it again all the same.
  if (want.target - before.buffered < kMarginSeconds || (want.at > 0 && want.land.pos < before.sent)) {
    wrong.setup = `the seek to ${want.target.toFixed(3)} s is not past what was loaded (${before.buffered.toFixed(1)} s, ${before.sent} bytes)`;
  }
  const off = want.frame * kFrames;
  if (seen.landed === undefined || Math.abs(seen.landed - want.landing) > off) {
    const at = seen.landed === undefined ? `did not land (${seen.stuck})` : `landed at ${seen.landed.toFixed(3)} s`;
    wrong.seek = `a seek to ${want.target.toFixed(3)} s ${at}, not at the keyframe at ${want.landing.toFixed(3)} s`;
  } else if (!seen.ranges || seen.ranges[0] !== want.land.pos) {
    wrong.seek = `landed at ${seen.landed.toFixed(3)} s, but loaded from ${seen.ranges && seen.ranges.length ? `byte ${seen.ranges[0]}` : 'nowhere new'}, not from the keyframe at ${want.land.pos}`;
  } else if (seen.after < seen.landed + limits.playOn) {
    wrong.seek = `stopped at ${seen.after.toFixed(3)} s after landing at ${seen.landed.toFixed(3)} s`;
  }
  return wrong;
}

// what(SEEN, WANT): what a case saw, for its line.
function what(seen, want) {
  const info = seen.info || {};
  const keys = seen.keyframes ? seen.keyframes.times.length : 0;
  const before = seen.before || { time: 0, buffered: 0, sent: 0 };
  const landed = seen.landed === undefined ? 'nowhere' : `${seen.landed.toFixed(3)} s in ${((seen.took || 0) / 1000).toFixed(1)} s`;
  return `duration ${(info.duration || 0) / 1000} s, ${keys} index entries; at ${before.time.toFixed(1)} s ` +
    `(${before.buffered.toFixed(1)} s, ${before.sent} of ${want.size} bytes loaded) a seek to ${want.target.toFixed(3)} s ` +
    `landed at ${landed}, played to ${(seen.after || 0).toFixed(3)} s`;
}

let failed = 0;
try {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    pipe: true,
    userDataDir: profile,
    // Chromium refuses to run as root with its sandbox (CI and containers
    // run as root); elsewhere the sandbox stays. The video plays muted, which
    // needs no gesture to start.
    args: process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  if (process.env.FLVKEYS_PLAYER_PIDFILE) writeFileSync(process.env.FLVKEYS_PLAYER_PIDFILE, `${browser.process().pid}\n`);
  const first = await browser.newPage();
  await first.goto(`${base}/`);
  const mse = await first.evaluate(() => codecs());
  await first.close();
  console.log(`Chromium ${await browser.version()} through Media Source Extensions: ` +
    Object.entries(mse).map(([name, yes]) => `${name} ${yes ? 'yes' : 'NO'}`).join(', '));
  if (!Object.values(mse).every((yes) => yes)) failed++;
  for (const c of cases) {
    let want;
    try { want = probe(c.file); } catch (e) { want = { keyframes: [], error: e.message }; }
    want.size = statSync(c.file).size;
    if (want.keyframes.length < 1) {
      console.log(`FAILED ${c.name}: ffprobe finds no keyframe in ${c.file}` + (want.error ? ` (${want.error})` : ''));
      failed++;
      continue;
    }
    for (const share of c.shares) {
      // The target: halfway between two keyframes, a share of them in (in a
      // file of one keyframe group, that share of its duration); the landing,
      // the first of them, on the timeline from 0 that flv.js plays.
      const count = want.keyframes.length;
      const at = want.at = Math.max(0, Math.min(Math.floor(count * share), count - 2));
      want.land = want.keyframes[at];
      want.landing = want.land.time - want.first;
      want.target = count > 1 ? (want.keyframes[at].time + want.keyframes[at + 1].time) / 2 - want.first
        : want.duration * share;
      media = c.file;
      sent = 0;
      starts = [];
      const page = await browser.newPage();
      const logs = [];
      page.on('pageerror', (e) => logs.push(`page error: ${e.message}`));
      await page.goto(`${base}/`);
      const seen = await page.evaluate((t, l) => play('/media.flv', t, l), want.target, limits)
        .catch((e) => ({ events: [], error: `the page failed: ${e.message}` }));
      await page.close();
      media = null;
      const wrong = check(seen, want);
      const bad = Object.values(wrong);
      let verdict;
      if (c.expect === 'plays') verdict = bad.length ? 'FAILED' : 'ok';
      else if (c.expect === 'unseekable') verdict = wrong.seek && !wrong.setup ? 'ok' : 'FAILED';
      else if (c.expect === 'timeline') verdict = wrong.seek && bad.length === 1 ? 'ok' : 'FAILED';
      else verdict = bad.length ? 'known' : 'FAILED';
      if (verdict === 'FAILED') failed++;
      console.log(`${verdict.padEnd(6)} ${c.name} at ${share * 100}% (${c.expect}): ${what(seen, want)}`);
      for (const line of bad) console.log(`         ${line}`);
      if (verdict === 'FAILED' && c.expect !== 'plays') {
        const expected = { known: 'a known failure', unseekable: 'the seek check to fail', timeline: 'the seek check alone to fail' };
        console.log(`         expected ${expected[c.expect]}`);
      }
      if (verdict === 'FAILED') for (const line of [...logs, ...seen.events]) console.log(`           ${line}`);
    }
  }
} catch (e) {
  console.log(`player: ${e.stack || e}`);
  failed++;
} finally {
  if (browser) await Promise.race([browser.close(), new Promise((r) => setTimeout(r, 5000))]);
  cleanup();
}
process.exit(failed ? 1 : 0);
