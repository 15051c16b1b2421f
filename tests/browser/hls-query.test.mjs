// The query recipe of docs/hls.md played in headless Chromium: hls.js adds
// the signed link of the film's folder to the query of every request it
// makes (its xhrSetup), so the playlist and each segment are served, through
// qelmor-serve and through nginx with the module. The page is the one the
// docs' page code writes, with the docs' KAVRO.ini. Without the link, or
// with the link on the playlist's URL alone (hls.js does not pass a
// playlist's query on to its segments), the filter refuses.
//
//   node hls-query.test.mjs --serve PATH --filter PATH --nginx PATH --module PATH
//                           --docs DIR --hlsjs PATH --artifacts DIR
//
// --hlsjs is hls.min.js of the npm package pinned in package.json, which
// the build installs (npm ci) before this test runs. Exits 77 (skipped)
// when ffmpeg, python3, nginx or the module is missing; scripts/test
// installs them.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Browser } from './cdp.mjs';
import { readOptions, stopGuardedSite, tempFolder } from './harness.mjs';
import {
  HOSTS,
  PLAYED_PAST,
  WATCH,
  describeRecords,
  filmTargets,
  hlsJsPage,
  isServed,
  logLinesFor,
  makeFilm,
  reasonOf,
  recipeIni,
  runPageCode,
  signLink,
  skipWithout,
  startHost,
} from './hls.mjs';

const options = readOptions();
for (const required of ['docs', 'nginx', 'module', 'hlsjs']) {
  if (options[required] === undefined) throw new Error(`missing --${required}`);
}
await skipWithout({ options, programs: ['ffmpeg', 'python3'] });
if (!existsSync(options.hlsjs)) {
  throw new Error(`no hls.js at ${options.hlsjs}: the build's npm ci puts it there (tests/browser/CMakeLists.txt)`);
}

const FOLDER = '/media/film/';

// Each case writes a page (`page`), and then the film plays past
// PLAYED_PAST seconds with every request served, or hls.js meets a 403 for
// `refused` (the playlist, or the segments) with `reason` in the host's log
// and the video plays nothing.
const CASES = [
  {
    name: "the docs' page: hls.js adds the link to every request",
    page: ({ key }) =>
      runPageCode(options.docs, 'def player_page', `print(player_page(${JSON.stringify(key)}, "${FOLDER}", 3600))`),
    plays: true,
  },
  {
    name: 'no link: the playlist is refused',
    page: () => hlsJsPage(`${FOLDER}index.m3u8`),
    refused: 'playlist',
    reason: 'token-missing',
  },
  {
    name: "the link on the playlist's URL alone: every segment is refused",
    page: ({ key }) => hlsJsPage(`${FOLDER}index.m3u8?kavro=${signLink(key, nowPlus(3600), FOLDER)}`),
    refused: 'segments',
    reason: 'token-missing',
  },
  {
    name: 'hls.js adds a link of another folder: the playlist is refused',
    page: ({ key }) => {
      const link = signLink(key, nowPlus(3600), '/media/trailer/');
      return hlsJsPage(`${FOLDER}index.m3u8`, `{ xhrSetup: (xhr, url) => xhr.open('GET', url + '?kavro=${link}') }`);
    },
    refused: 'playlist',
    reason: 'token-out-of-scope',
  },
];

function nowPlus(seconds) {
  return Math.floor(Date.now() / 1000) + seconds;
}

let site;
let targets;
let browser;

before(async () => {
  site = tempFolder('qelmor-hls-query-');
  await makeFilm(site, FOLDER);
  targets = filmTargets(readFileSync(site.file(`${FOLDER}index.m3u8`), 'utf8'), FOLDER);
  site.write('js/hls.min.js', readFileSync(options.hlsjs));
  mkdirSync(options.artifacts, { recursive: true });
  browser = await Browser.launch();
});

after(async () => {
  await browser?.close();
  site?.remove();
});

for (const host of HOSTS) {
  describe(`hls.js plays the query recipe through ${host}`, () => {
    let guarded;
    let key;

    before(async () => {
      const recipe = recipeIni(options.docs, 1);
      key = recipe.pubKey;
      guarded = await startHost(host, { options, root: site.path, iniFor: () => recipe.ini });
    });

    after(() => stopGuardedSite(guarded));

    CASES.forEach((testCase, index) => {
      it(testCase.name, async () => {
        const { serve } = guarded;
        const pageName = `watch-${host}-${index}.html`;
        site.write(pageName, await testCase.page({ key }));
        const mark = serve.records.length;
        const page = await browser.newPage();
        let outcome;
        let filmRequests;
        try {
          await page.goto(serve.url(`/${pageName}`));
          outcome = await page.evaluate(WATCH, { timeoutMs: 20000 });
          filmRequests = page.requestsTo((url) => url.startsWith(serve.url(FOLDER)));
          writeFileSync(join(options.artifacts, `hls-query-${host}-${index}.png`), await page.screenshot());
        } finally {
          await page.close();
        }
        // What played past PLAYED_PAST came from the first two segments.
        const segmentsSeen = testCase.plays ? 2 : testCase.refused === 'segments' ? 1 : 0;
        const expected = [targets.playlist, ...targets.segments.slice(0, segmentsSeen)];
        const lines = await logLinesFor(serve, expected, mark);
        const log =
          `${host} log:\n${describeRecords(lines)}\nvideo: ${JSON.stringify(outcome)}\nbrowser asked for:\n` +
          filmRequests.map((request) => `${request.status ?? request.failed} ${request.url}`).join('\n');
        const linesFor = (target) => lines.filter((line) => line.target.split('?')[0] === target);

        if (testCase.plays) {
          assert.ok(outcome.position > PLAYED_PAST, `the film plays past ${PLAYED_PAST} s:\n${log}`);
          assert.deepEqual(outcome.errors, [], log);
          for (const target of expected) {
            assert.ok(linesFor(target).length > 0, `${target} asked for:\n${log}`);
          }
          assert.ok(lines.every(isServed), `every request served:\n${log}`);
          for (const request of filmRequests) {
            assert.match(request.url, /[?&]kavro=1\.\d+\./, `the player added the link:\n${log}`);
            assert.equal(request.status, 200, log);
          }
          return;
        }
        assert.ok(outcome.position === 0 && outcome.readyState < 2, `nothing may play:\n${log}`);
        assert.ok(outcome.errors.some((error) => error.code === 403), log);
        const refusedTargets = testCase.refused === 'playlist' ? [targets.playlist] : targets.segments;
        const refusals = lines.filter((line) => refusedTargets.includes(line.target.split('?')[0]));
        assert.ok(refusals.length > 0, log);
        for (const line of refusals) {
          assert.equal(line.status, 403, log);
          assert.equal(reasonOf(line), testCase.reason, log);
        }
        if (testCase.refused === 'playlist') {
          assert.ok(lines.every((line) => !line.target.includes('.ts')), `no segment asked for:\n${log}`);
        } else {
          assert.ok(linesFor(targets.playlist).every(isServed), `the playlist is served:\n${log}`);
        }
      });
    });
  });
}
