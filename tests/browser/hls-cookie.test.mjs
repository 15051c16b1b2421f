// The cookie recipe of docs/hls.md: a signed link scoped to the film's
// folder, in a cookie whose Path is that folder, opens the playlist and
// every segment, and nothing else. ffmpeg hands the cookie on to each
// segment request; Chromium sends it with the requests of its own HLS and
// of hls.js. The same cases run through qelmor-serve and through nginx
// with the module. The KAVRO.ini and the page code that makes the cookie
// are the docs' own blocks, so the page cannot drift from what is tested.
// Expiry is reached by moving the host's wall clock with libfaketime: no
// case waits for it.
//
//   node hls-cookie.test.mjs --serve PATH --filter PATH --nginx PATH --module PATH
//                            --tool PATH --docs DIR --hlsjs PATH --artifacts DIR
//
// Exits 77 (skipped) when ffmpeg, python3, libfaketime, nginx or the module
// is missing; scripts/test installs them.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Browser } from './cdp.mjs';
import { readOptions, stopGuardedSite, tempFolder } from './harness.mjs';
import {
  FILM,
  HOSTS,
  PLAYED_PAST,
  WATCH,
  clockAt,
  describeRecords,
  filmTargets,
  findLibfaketime,
  hlsJsPage,
  isServed,
  logLinesFor,
  makeFilm,
  reasonOf,
  recipeIni,
  runPageCode,
  runProgram,
  signLink,
  skipWithout,
  startHost,
} from './hls.mjs';

const options = readOptions();
for (const required of ['docs', 'nginx', 'module', 'tool', 'hlsjs']) {
  if (options[required] === undefined) throw new Error(`missing --${required}`);
}
await skipWithout({ options, programs: ['ffmpeg', 'python3'], libfaketime: true });

const FOLDER = '/media/film/';
// An hour from now: the cases that need it expired move the host's clock.
const EXPIRES = Math.floor(Date.now() / 1000) + 3600;
const cookieOf = (link) => `kavro=${link}; Path=${FOLDER}`;
// The cookie of a link for `scope`, signed with the site's key or another.
const signedCookie = (scope, otherKey) => ({ key }) => cookieOf(signLink(otherKey ?? key, EXPIRES, scope));

// The cookie the docs' page code (film_cookie) sets.
const pageCookie = ({ key }) =>
  runPageCode(options.docs, 'def film_cookie', `print(film_cookie(${JSON.stringify(key)}, "${FOLDER}", 3600))`);

// The link the docs' command prints, with the recipe's KAVRO.ini.
async function toolCookie({ ini }) {
  const run = await runProgram(options.tool, ['token', '--ini', ini, '--path', FOLDER, '--expires', '1h']);
  assert.equal(run.code, 0, `qelmor token failed:\n${run.stderr}`);
  return cookieOf(run.stdout.trim());
}

// What ffmpeg gets from the page (a Set-Cookie value, or none), and what
// the host must then do: play the whole film, or refuse the playlist (so
// ffmpeg asks for no segment) or every segment, for `reason`. `clock` puts
// the host's clock that many seconds past the link's expiry when it starts;
// `grace` replaces the recipe's TokenGrace.
const CASES = [
  { name: "the docs' page code sets the cookie: every segment is served", cookie: pageCookie, plays: true },
  { name: 'a link of the folder: every segment is served', cookie: signedCookie(FOLDER), plays: true },
  { name: "a link from the docs' qelmor token: every segment is served", cookie: toolCookie, plays: true },
  {
    name: 'a link of another folder: the playlist is refused',
    cookie: signedCookie('/media/trailer/'),
    refused: 'playlist',
    reason: 'token-out-of-scope',
  },
  {
    name: 'a link of the playlist alone: every segment is refused',
    cookie: signedCookie(`${FOLDER}index.m3u8`),
    refused: 'segments',
    reason: 'token-out-of-scope',
  },
  {
    name: "the film's folder written without its slash is one path, not a folder",
    cookie: signedCookie('/media/film'),
    refused: 'playlist',
    reason: 'token-out-of-scope',
  },
  {
    name: 'a link signed with another key',
    cookie: signedCookie(FOLDER, 'not-the-site-key'),
    refused: 'playlist',
    reason: 'token-unknown-key',
  },
  {
    name: 'no cookie: the playlist is refused',
    cookie: () => undefined,
    refused: 'playlist',
    reason: 'token-missing',
  },
  {
    name: 'clock 20 s past the expiry, within TokenGrace 1: every segment is served',
    cookie: signedCookie(FOLDER),
    clock: 20,
    plays: true,
  },
  {
    name: 'clock 20 s past the expiry with TokenGrace 0: refused',
    cookie: signedCookie(FOLDER),
    clock: 20,
    grace: 0,
    refused: 'playlist',
    reason: 'token-expired',
  },
  {
    name: 'clock two minutes past the expiry: refused',
    cookie: signedCookie(FOLDER),
    clock: 120,
    refused: 'playlist',
    reason: 'token-expired',
  },
];

// The docs' film page (film_page, a WSGI handler) run once: the cookie it
// sets and the page it writes.
async function docsFilmPage() {
  const printed = await runPageCode(
    options.docs,
    'def film_page',
    [
      'headers = []',
      'body = b"".join(film_page({}, lambda status, given: headers.extend(given)))',
      'cookies = [value for name, value in headers if name == "Set-Cookie"]',
      'print(json.dumps({"setCookie": cookies[0] if cookies else None, "body": body.decode()}))',
    ].join('\n'),
  );
  return JSON.parse(printed);
}

// A Set-Cookie value as the browser keeps it from a response of `url`: the
// parameters of the protocol's Network.setCookie.
function cookieParameters(setCookie, url) {
  const [pair, ...attributes] = setCookie.split(';').map((part) => part.trim());
  const equals = pair.indexOf('=');
  const cookie = { name: pair.slice(0, equals), value: pair.slice(equals + 1), url };
  for (const attribute of attributes) {
    const [name, value] = attribute.split('=');
    const known = {
      path: () => (cookie.path = value),
      'max-age': () => (cookie.expires = Date.now() / 1000 + Number(value)),
      secure: () => (cookie.secure = true),
      httponly: () => (cookie.httpOnly = true),
      samesite: () => (cookie.sameSite = value),
    }[name.toLowerCase()];
    if (!known) throw new Error(`no rule here for the cookie attribute "${attribute}" of ${setCookie}`);
    known();
  }
  return cookie;
}

// Chromium's cases: the page and the cookie the browser holds (or none),
// and whether the film then plays, or its playlist is refused for `reason`.
const CHROMIUM_CASES = [
  { name: "the docs' film page and its cookie: the browser's own HLS plays", page: docsFilmPage, plays: true },
  {
    name: "hls.js with its default settings sends the docs' cookie too",
    page: async () => ({ ...(await docsFilmPage()), body: hlsJsPage(`${FOLDER}index.m3u8`) }),
    plays: true,
  },
  {
    name: "the docs' film page without its cookie: the playlist is refused",
    page: async () => ({ ...(await docsFilmPage()), setCookie: undefined }),
    reason: 'token-missing',
  },
];

// One line per decoded frame on standard output; "#" lines are the header.
const countFrames = (framecrc) => framecrc.split('\n').filter((line) => line && !line.startsWith('#')).length;

async function play(url, cookie) {
  const run = await runProgram(
    'ffmpeg',
    [
      '-nostdin', '-hide_banner', '-loglevel', 'error',
      ...(cookie === undefined ? [] : ['-cookies', cookie]),
      '-i', url, '-map', '0:v', '-f', 'framecrc', '-',
    ],
    { timeoutMs: 30000 },
  );
  return { code: run.code, frames: countFrames(run.stdout), log: run.stderr };
}

let site;
let targets;
let framesInFilm;
let browser;
const libfaketime = findLibfaketime();
const key = recipeIni(options.docs, 0).pubKey;

// One running host per host kind, clock and TokenGrace, started when a
// case first needs it.
const running = new Map();

async function hostFor(host, { clock, grace }) {
  const name = `${host}/${clock ?? 'now'}/${grace ?? 'recipe'}`;
  if (!running.has(name)) {
    const { ini } = recipeIni(options.docs, 0, grace === undefined ? {} : { TokenGrace: grace });
    const env = clock === undefined ? {} : clockAt(libfaketime, EXPIRES + clock);
    running.set(name, await startHost(host, { options, root: site.path, iniFor: () => ini, env }));
  }
  return running.get(name);
}

before(async () => {
  site = tempFolder('qelmor-hls-cookie-');
  await makeFilm(site, FOLDER);
  targets = filmTargets(readFileSync(site.file(`${FOLDER}index.m3u8`), 'utf8'), FOLDER);
  assert.ok(targets.segments.length >= FILM.seconds / FILM.segmentSeconds, `segments: ${targets.segments}`);
  framesInFilm = (await play(site.file(`${FOLDER}index.m3u8`))).frames;
  assert.equal(framesInFilm, FILM.seconds * FILM.rate, 'frames of the film read from disk');
  site.write('js/hls.min.js', readFileSync(options.hlsjs));
  mkdirSync(options.artifacts, { recursive: true });
});

after(async () => {
  for (const guarded of running.values()) await stopGuardedSite(guarded);
  await browser?.close();
  site?.remove();
});

for (const host of HOSTS) {
  describe(`ffmpeg plays the cookie recipe through ${host}`, () => {
    for (const testCase of CASES) {
      it(testCase.name, async () => {
        const { serve, filter } = await hostFor(host, testCase);
        const cookie = await testCase.cookie({ key, ini: filter.ini });
        const mark = serve.records.length;
        const result = await play(serve.url(targets.playlist), cookie);
        // A refused playlist ends the play, a refused first segment may.
        const expected = {
          playlist: [targets.playlist],
          segments: [targets.playlist, targets.segments[0]],
        }[testCase.refused] ?? [targets.playlist, ...targets.segments];
        const lines = await logLinesFor(serve, expected, mark);
        const log = `${host} log:\n${describeRecords(lines)}\nffmpeg (exit ${result.code}):\n${result.log}`;
        const linesFor = (target) => lines.filter((line) => line.target === target);

        if (testCase.plays) {
          assert.equal(result.code, 0, log);
          assert.equal(result.frames, framesInFilm, `every frame of the film:\n${log}`);
          for (const target of expected) {
            const served = linesFor(target);
            assert.ok(served.length > 0 && served.every(isServed), `${target} served:\n${log}`);
          }
          return;
        }
        assert.equal(result.frames, 0, `no frame may reach the player:\n${log}`);
        const playlist = linesFor(targets.playlist);
        assert.equal(playlist.length, 1, log);
        if (testCase.refused === 'playlist') {
          assert.notEqual(result.code, 0, `ffmpeg must fail on a refused playlist:\n${log}`);
          assert.equal(playlist[0].status, 403, log);
          assert.equal(reasonOf(playlist[0]), testCase.reason, log);
          assert.ok(lines.every((line) => !line.target.endsWith('.ts')), `no segment asked for:\n${log}`);
        } else {
          assert.ok(isServed(playlist[0]), `the playlist is served:\n${log}`);
          const segments = lines.filter((line) => line.target.endsWith('.ts'));
          assert.ok(segments.length > 0, `a segment asked for:\n${log}`);
          for (const line of segments) {
            assert.equal(line.status, 403, log);
            assert.equal(reasonOf(line), testCase.reason, log);
          }
        }
      });
    }
  });

  describe(`Chromium plays the cookie recipe through ${host}`, () => {
    CHROMIUM_CASES.forEach((testCase, index) => {
      it(testCase.name, async () => {
        const { serve } = await hostFor(host, {});
        const { setCookie, body } = await testCase.page();
        const pageName = `film-${host}-${index}.html`;
        site.write(pageName, body);
        browser ??= await Browser.launch();
        const mark = serve.records.length;
        const page = await browser.newPage();
        let outcome;
        let filmRequests;
        try {
          // As the browser keeps the page server's Set-Cookie; the page
          // server is on the filter's host, whose port a cookie ignores.
          await page.send('Network.clearBrowserCookies');
          if (setCookie) {
            const { success } = await page.send('Network.setCookie', cookieParameters(setCookie, serve.url('/')));
            assert.ok(success, `Chromium took no cookie from ${setCookie}`);
          }
          await page.goto(serve.url(`/${pageName}`));
          outcome = await page.evaluate(WATCH, { timeoutMs: 20000 });
          filmRequests = page.requestsTo((url) => url.startsWith(serve.url(FOLDER)));
          writeFileSync(join(options.artifacts, `hls-cookie-${host}-${index}.png`), await page.screenshot());
        } finally {
          await page.close();
        }
        const expected = [targets.playlist, ...(testCase.plays ? targets.segments.slice(0, 2) : [])];
        const lines = await logLinesFor(serve, expected, mark);
        const log =
          `${host} log:\n${describeRecords(lines)}\nvideo: ${JSON.stringify(outcome)}\nbrowser asked for:\n` +
          filmRequests.map((r) => `${r.status ?? r.failed} ${r.url} cookie: ${r.header('Cookie') ?? '-'}`).join('\n');

        if (testCase.plays) {
          assert.ok(outcome.position > PLAYED_PAST, `the film plays past ${PLAYED_PAST} s:\n${log}`);
          assert.ok(lines.length > 0 && lines.every(isServed), `every request served:\n${log}`);
          for (const request of filmRequests) {
            assert.match(request.header('Cookie') ?? '', /(^|; )kavro=1\./, `the browser sent the cookie:\n${log}`);
          }
          return;
        }
        assert.ok(outcome.position === 0 && outcome.readyState < 2, `nothing may play:\n${log}`);
        assert.ok(lines.length > 0, log);
        for (const line of lines) {
          assert.equal(line.status, 403, log);
          assert.equal(reasonOf(line), testCase.reason, log);
        }
      });
    });
  });
}
