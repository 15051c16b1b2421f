// The HTML5 video recipe of docs/recipes.md: its KAVRO.ini and its page
// (watch_page, with the kavro_token of docs/tokens.md) are the docs' own
// blocks, served through qelmor-serve and through nginx with the module.
// Headless Chromium plays the page's MP4, made by ffmpeg at test time, on
// a line as fast as the film's own rate, and seeks ahead of what has
// arrived, so that the browser asks for a range from the middle of the
// file. The host's log must show every range of the film answered 206
// and the poster served to its page; a page without the token, or with
// another viewer's, plays nothing and the log says why.
//
//   node video-recipe.test.mjs --serve PATH --filter PATH --nginx PATH --module PATH
//                              --docs DIR --artifacts DIR
//
// Exits 77 (skipped) when ffmpeg, python3, nginx or the module is missing;
// scripts/test installs them.
import assert from 'node:assert/strict';
import { mkdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Browser } from './cdp.mjs';
import { LOOPBACK, makePng, readOptions, stopGuardedSite, tempFolder } from './harness.mjs';
import {
  HOSTS,
  codeBlockWith,
  describeRecords,
  isServed,
  reasonOf,
  runProgram,
  runPython,
  skipWithout,
  startHost,
  testSiteIni,
} from './hls.mjs';

const options = readOptions();
for (const required of ['docs', 'nginx', 'module']) {
  if (options[required] === undefined) throw new Error(`missing --${required}`);
}
await skipWithout({ options, programs: ['ffmpeg', 'python3'] });

const RECIPES = join(options.docs, 'recipes.md');
const { ini } = testSiteIni(codeBlockWith(RECIPES, 'ini', 'PlayOnline=0\n'));
const FILM_SECONDS = 12;
// Far past what the line has brought when the film starts playing.
const SEEK_TO = 9;

// The page watch_page writes for a viewer at `address`, and the film and
// poster it names.
async function docsWatchPage(address) {
  const body = await runPython(
    [
      codeBlockWith(join(options.docs, 'tokens.md'), 'python', 'def kavro_token'),
      codeBlockWith(RECIPES, 'python', 'def watch_page'),
    ],
    `print(b"".join(watch_page({"REMOTE_ADDR": ${JSON.stringify(address)}}, lambda *_: None)).decode())`,
  );
  const attribute = (name) => {
    const found = new RegExp(`<video[^>]* ${name}="([^"]+)"`).exec(body);
    assert.ok(found, `the page's <video> has no ${name}:\n${body}`);
    return found[1];
  };
  return { body, source: attribute('src'), poster: attribute('poster') };
}

// Which page the browser opens, and what the film then does: play, or be
// refused for `reason`.
const CASES = [
  { name: "the docs' page plays its film, and seeking asks for a range", address: LOOPBACK, plays: true },
  {
    name: "the docs' page with the token taken out of the link: refused",
    address: LOOPBACK,
    edit: (body) => body.replace(/\?kavro=[^"]*"/, '"'),
    reason: 'token-missing',
  },
  { name: "a page made for another viewer's address: refused", address: '198.51.100.4', reason: 'token-invalid' },
];

// Evaluated in the page: plays the video, muted, until it has played a
// little or failed.
const START = `new Promise((resolve) => {
  const video = document.querySelector('video');
  video.muted = true;
  video.play().catch(() => {});
  const look = () => (video.currentTime > 0.2 || video.error ? resolve(video.error ? video.error.code : null)
                                                              : setTimeout(look, 50));
  look();
})`;

// Then seeks to SEEK_TO and tells what had arrived before, once it has
// played half a second from there or failed.
const SEEK = `new Promise((resolve) => {
  const video = document.querySelector('video');
  const buffered = [];
  for (let i = 0; i < video.buffered.length; i++) buffered.push([video.buffered.start(i), video.buffered.end(i)]);
  video.currentTime = ${SEEK_TO};
  const look = () => (video.currentTime > ${SEEK_TO + 0.5} || video.error
    ? resolve({ buffered, position: video.currentTime, error: video.error ? video.error.code : null })
    : setTimeout(look, 50));
  look();
})`;

let site;
let browser;
let lineSpeed;
const running = new Map();

before(async () => {
  site = tempFolder('qelmor-video-recipe-');
  const { source, poster } = await docsWatchPage(LOOPBACK);
  const film = site.file(source.split('?')[0]);
  mkdirSync(dirname(film), { recursive: true });
  // The index at the front, as the recipe says; a key frame a second, so
  // that the seek lands near where it asked.
  const run = await runProgram(
    'ffmpeg',
    ['-nostdin', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi',
     '-i', `testsrc2=size=320x240:duration=${FILM_SECONDS}:rate=25`, '-c:v', 'libx264', '-preset', 'ultrafast',
     '-pix_fmt', 'yuv420p', '-g', '25', '-b:v', '1M', '-movflags', '+faststart', film],
    { timeoutMs: 60000 },
  );
  assert.equal(run.code, 0, `ffmpeg could not make the film:\n${run.stderr}`);
  lineSpeed = Math.ceil(statSync(film).size / FILM_SECONDS);
  site.write(poster.slice(1), makePng(32, 18));
  mkdirSync(options.artifacts, { recursive: true });
  browser = await Browser.launch();
});

after(async () => {
  for (const guarded of running.values()) await stopGuardedSite(guarded);
  await browser?.close();
  site?.remove();
});

// The log lines after `mark` for `path`, once there are `count` of them
// (the browser is done by then; a line may still be on its way).
async function linesFor(serve, path, mark, count) {
  const pick = () => serve.records.slice(mark).filter((record) => record.target.split('?')[0] === path);
  for (let waited = 0; pick().length < count && waited < 5000; waited += 20) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return pick();
}

for (const host of HOSTS) {
  describe(`Chromium plays the HTML5 video recipe through ${host}`, () => {
    CASES.forEach((testCase, index) => {
      it(testCase.name, async () => {
        if (!running.has(host)) {
          running.set(host, await startHost(host, { options, root: site.path, iniFor: () => ini }));
        }
        const { serve } = running.get(host);
        const watch = await docsWatchPage(testCase.address);
        const pageName = `/watch-${host}-${index}.html`;
        site.write(pageName.slice(1), testCase.edit ? testCase.edit(watch.body) : watch.body);
        const film = watch.source.split('?')[0];
        const mark = serve.records.length;
        const page = await browser.newPage();
        let started;
        let seeked;
        let filmRequests;
        try {
          await page.slowLine(lineSpeed);
          await page.goto(serve.url(pageName));
          started = await page.evaluate(START, { timeoutMs: 15000 });
          if (started === null) seeked = await page.evaluate(SEEK, { timeoutMs: 20000 });
          filmRequests = page.requestsTo((url) => url.startsWith(serve.url(film)));
          writeFileSync(join(options.artifacts, `video-recipe-${host}-${index}.png`), await page.screenshot());
        } finally {
          // Ends the downloads still running, so that their log lines come.
          await page.close();
        }
        const lines = await linesFor(serve, film, mark, Math.max(1, filmRequests.length));
        const [poster] = await linesFor(serve, watch.poster, mark, 1);
        const log =
          `${host} log:\n${describeRecords(lines)}\nstarted: ${started}, seeked: ${JSON.stringify(seeked)}\n` +
          `browser asked for:\n${filmRequests.map((r) => `${r.status ?? r.failed} Range: ${r.header('Range')}`).join('\n')}`;

        console.log(`# ${host}, ${testCase.name}:\n${log.replace(/^/gm, '#   ')}`);
        assert.ok(poster && isServed(poster), `the poster is served to its page:\n${poster?.line}`);
        assert.equal(poster.referer, serve.url(pageName), 'the poster was asked for with the page as its referer');
        if (testCase.plays) {
          assert.equal(started, null, `the film starts:\n${log}`);
          assert.equal(seeked.error, null, `no media error after the seek:\n${log}`);
          assert.ok(seeked.position > SEEK_TO, `the film plays on from ${SEEK_TO} s:\n${log}`);
          assert.ok(seeked.buffered.every(([, end]) => end < SEEK_TO), `the seek needed bytes not yet there:\n${log}`);
          const ranges = filmRequests.map((r) => /^bytes=(\d+)-/.exec(r.header('Range') ?? ''));
          assert.ok(ranges.every(Boolean), `every request of the film is for a range:\n${log}`);
          assert.ok(ranges.some((range) => Number(range[1]) > 0), `a range from the middle of the film:\n${log}`);
          assert.ok(lines.length >= 2, `the log has the first range and the seek's:\n${log}`);
          for (const line of lines) assert.ok(line.status === 206 && isServed(line), `answered 206:\n${log}`);
          return;
        }
        assert.notEqual(started, null, `the film must fail:\n${log}`);
        assert.ok(lines.length > 0, log);
        for (const line of lines) {
          assert.equal(line.status, 403, log);
          assert.equal(reasonOf(line), testCase.reason, log);
        }
      });
    });
  });
}
