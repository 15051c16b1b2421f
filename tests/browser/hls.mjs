// What the two HLS tests share: a signed link made here from the published
// format with node's crypto (not with the filter's code, so that the two
// must agree), a film cut into segments by ffmpeg at test time, the guarded
// site on either host of the filter (qelmor-serve, or nginx with the
// module) under a clock libfaketime may move, the recipes' KAVRO.ini and
// page code read from the docs, and a page's video watched in Chromium.
import { createHash, createHmac } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { findLibfaketime, runProgram, startGuardedSite } from './harness.mjs';

export { findLibfaketime, runProgram };
import { nginxUnavailable, startGuardedNginx } from './nginx.mjs';

export const SKIPPED = 77;

const base64Url = (bytes) => Buffer.from(bytes).toString('base64url');

// The value of "kavro=" that `key` signs for these fields.
export function signLink(key, expires, scope, client = '') {
  const keyId = createHash('sha256').update(key, 'latin1').digest('hex').slice(0, 8);
  const text = `qelmor-link-1\nexpires:${expires}\nscope:${scope}\nclient:${client}\nkey:${keyId}\n`;
  const mac = createHmac('sha256', Buffer.from(key, 'latin1')).update(text, 'latin1').digest();
  return ['1', String(expires), base64Url(scope), base64Url(client), keyId, base64Url(mac)].join('.');
}

// Whether `name` runs here at all (its exit status is not looked at: the
// programs disagree on how to ask for a version).
export function hasProgram(name) {
  return runProgram(name, ['--version'], { timeoutMs: 10000 }).then(
    () => true,
    () => false,
  );
}

// The environment of a host whose wall clock starts at `seconds` (UTC
// seconds since 1970) and runs on from there. Event loops time themselves
// with the monotonic clock, left alone.
export function clockAt(libfaketime, seconds) {
  const start = new Date(seconds * 1000).toISOString().replace('T', ' ').slice(0, 19);
  return {
    TZ: 'UTC',
    LD_PRELOAD: libfaketime,
    FAKETIME: `@${start}`,
    FAKETIME_DONT_FAKE_MONOTONIC: '1',
  };
}

// Exits SKIPPED, saying why, when something the test needs is missing.
export async function skipWithout({ options, programs = [], libfaketime = false }) {
  const missing = [];
  for (const program of programs) {
    if (!(await hasProgram(program))) missing.push(`${program} (Debian package ${program})`);
  }
  if (libfaketime && !findLibfaketime()) missing.push('libfaketime (Debian package faketime)');
  const nginx = nginxUnavailable(options);
  if (nginx) missing.push(nginx);
  if (missing.length > 0) {
    console.log(`# skipped: ${missing.join('; ')}; scripts/test installs what is missing`);
    process.exit(SKIPPED);
  }
}

// An 8 s film at 10 frames a second in H.264 (what hls.js hands the
// browser's Media Source; ffmpeg reads anything), cut into 2 s MPEG-TS
// segments under `folder` of `site`: index.m3u8 and seg0.ts to seg3.ts.
export const FILM = { seconds: 8, rate: 10, segmentSeconds: 2 };

export async function makeFilm(site, folder) {
  const target = (name) => site.file(join(folder, name));
  mkdirSync(site.file(folder), { recursive: true });
  const run = await runProgram(
    'ffmpeg',
    [
      '-nostdin', '-hide_banner', '-loglevel', 'error',
      '-f', 'lavfi', '-i', `testsrc=duration=${FILM.seconds}:size=160x120:rate=${FILM.rate}`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', String(FILM.rate),
      '-f', 'hls', '-hls_time', String(FILM.segmentSeconds), '-hls_playlist_type', 'vod',
      '-hls_segment_filename', target('seg%d.ts'), target('index.m3u8'),
    ],
    { timeoutMs: 60000 },
  );
  if (run.code !== 0) throw new Error(`ffmpeg could not make the film:\n${run.stderr}`);
}

// The targets a player asks for, read from the playlist: the playlist and
// each segment, in order.
export function filmTargets(playlistText, folder) {
  const segments = playlistText
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line && !line.startsWith('#'));
  return { playlist: `${folder}index.m3u8`, segments: segments.map((name) => folder + name) };
}

export const HOSTS = ['qelmor-serve', 'nginx'];

// The guarded site on `host`, stopped with harness.mjs's stopGuardedSite.
export function startHost(host, { options, root, iniFor, env }) {
  const common = { library: options.filter, root, iniFor, env };
  if (host === 'nginx') return startGuardedNginx({ ...common, program: options.nginx, module: options.module });
  return startGuardedSite({ ...common, program: options.serve });
}

// The reason a refusal's log line gives (ReasonHeader=1), or undefined.
export function reasonOf(record) {
  const match = / reason=(\S+)/.exec(record.line);
  return match ? match[1] : undefined;
}

// Players ask for a file as a range from 0 (ffmpeg, Chromium's own HLS),
// so 206 is as good as 200.
export const isServed = (record) => [200, 206].includes(record.status) && record.filter === 'NEXT';

// Waits until the host's log has, after its first `mark` lines, a line for
// each of `targets` (the player is done by then; the line may still be on
// its way), and returns the lines after `mark` for the film's targets.
export async function logLinesFor(serve, targets, mark, { timeoutMs = 5000 } = {}) {
  const path = (record) => record.target.split('?')[0];
  const isFilm = (record) => /\.(ts|m3u8)$/.test(path(record));
  const pick = () => serve.records.slice(mark).filter(isFilm);
  for (let waited = 0; waited < timeoutMs; waited += 20) {
    const lines = pick();
    if (targets.every((target) => lines.some((line) => path(line) === target))) return lines;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return pick();
}

// Far enough into the 8 s film that the second segment has played.
export const PLAYED_PAST = 3;

// A page of the test's own with hls.js playing the film, where `source` is
// the playlist's URL and `setup` the player's settings (JavaScript). It
// records hls.js's errors, so a refusal is seen at the first one.
export function hlsJsPage(source, setup = '{}') {
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8"><script src="/js/hls.min.js"></script></head>
<body><video id="film" controls muted autoplay playsinline></video>
<script>
  window.playerErrors = [];
  const hls = new Hls(${setup});
  hls.on(Hls.Events.ERROR, (event, data) =>
    window.playerErrors.push({ details: data.details, code: data.response ? data.response.code : 0 }));
  hls.loadSource(${JSON.stringify(source)});
  hls.attachMedia(document.getElementById('film'));
</script></body></html>
`;
}

// Evaluated in a page: starts its video, muted, and tells what it did once
// it played past PLAYED_PAST seconds or met a refusal, whichever came
// first: a media error of the browser's own HLS, or a 403 hls.js reported.
export const WATCH = `new Promise((resolve) => {
  const video = document.querySelector('video');
  video.muted = true;
  if (video.paused) video.play().catch(() => {});
  const look = () => {
    const errors = window.playerErrors || [];
    if (video.currentTime > ${PLAYED_PAST} || video.error || errors.some((error) => error.code === 403)) {
      resolve({
        position: video.currentTime,
        readyState: video.readyState,
        mediaError: video.error ? video.error.code : null,
        errors,
      });
    } else {
      setTimeout(look, 50);
    }
  };
  look();
})`;

export function describeRecords(records) {
  return records.map((record) => record.line).join('\n') || '(none)';
}

// The fenced blocks of `language` in a Markdown file, in order.
export function codeBlocks(markdownPath, language) {
  const text = readFileSync(markdownPath, 'utf8');
  const blocks = [];
  const fence = new RegExp('^```' + language + '\\n([\\s\\S]*?)^```$', 'gm');
  for (let match; (match = fence.exec(text)); ) blocks.push(match[1]);
  return blocks;
}

// The one block of `language` in `markdownPath` that contains `marker`.
export function codeBlockWith(markdownPath, language, marker) {
  const found = codeBlocks(markdownPath, language).filter((block) => block.includes(marker));
  if (found.length !== 1) {
    throw new Error(`${markdownPath}: ${found.length} ${language} blocks contain "${marker}", not one`);
  }
  return found[0];
}

// A recipe's KAVRO.ini as docs/hls.md gives it (the block that sets
// `passMode`), made to guard the test's site as testSiteIni says.
export function recipeIni(docsFolder, passMode, changes = {}) {
  return testSiteIni(codeBlockWith(join(docsFolder, 'hls.md'), 'ini', `PassMode=${passMode}\n`), changes);
}

// A KAVRO.ini `block` of the docs made to guard the test's site: every
// host name examined (the test asks for 127.0.0.1), the reason of a
// refusal logged, and `changes` ({ Key: value }) put in place of the keys
// they name.
export function testSiteIni(block, changes = {}) {
  let ini = block.replace(/^DomainName=.*$/m, 'DomainName=');
  for (const [key, value] of Object.entries({ ReasonHeader: 1, ...changes })) {
    const line = new RegExp(`^${key}=.*$`, 'm');
    ini = line.test(ini) ? ini.replace(line, `${key}=${value}`) : `${ini}${key}=${value}\n`;
  }
  const pubKey = /^PubKey=(.*)$/m.exec(ini);
  if (!pubKey) throw new Error(`the recipe's KAVRO.ini has no PubKey:\n${block}`);
  return { ini, pubKey: pubKey[1] };
}

// Runs the docs' page code (the Python block of docs/hls.md that contains
// `marker`) after the generator of docs/signed-links.md, then `code`, as
// runPython does.
export function runPageCode(docsFolder, marker, code) {
  return runPython(
    [
      codeBlockWith(join(docsFolder, 'signed-links.md'), 'python', 'def signed_link'),
      codeBlockWith(join(docsFolder, 'hls.md'), 'python', marker),
    ],
    code,
  );
}

// Runs Python `blocks` of the docs, then `code` (Python, with json
// imported), and returns what that printed, without the last line's end.
export async function runPython(blocks, code) {
  const program = [...blocks, `import json\n${code}\n`].join('\n');
  const run = await runProgram('python3', ['-'], { input: program, timeoutMs: 20000 });
  if (run.code !== 0) throw new Error(`the page code failed:\n${run.stderr}\n${program}`);
  return run.stdout.replace(/\n$/, '');
}
