// Headless Chromium for the page's tests, the benchmark and the screenshot:
// the machine's own browser (Debian's chromium; no browser is downloaded)
// driven by puppeteer-core (npm ci in web/).
//
// SERVOSIM_CHROMIUM: the browser to run (default: chromium, chromium-browser
// or google-chrome, the first found on PATH). SERVOSIM_PAGE: the page
// (default build/wasm/web/index.html, from `cmake --workflow --preset web`).
import {accessSync, constants, mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

import puppeteer from 'puppeteer-core';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const pagePath = process.env.SERVOSIM_PAGE ?? path.join(root, 'build/wasm/web/index.html');
export const pageUrl = pathToFileURL(pagePath).href;

function findBrowser() {
  if (process.env.SERVOSIM_CHROMIUM) return process.env.SERVOSIM_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
      const file = path.join(dir || '.', name);
      try {
        accessSync(file, constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  throw new Error('no Chromium on PATH: install it (scripts/bootstrap.sh --browser) or set SERVOSIM_CHROMIUM');
}

// A browser of its own, with a fresh profile that is removed on close.
export async function launch({width = 1600, height = 1000} = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'servosim-chromium-'));
  // With puppeteer's own: --headless, --no-first-run, --disable-sync,
  // --disable-background-networking, ...
  const args = ['--disable-gpu', '--disable-quic', '--disable-component-update', `--window-size=${width},${height}`];
  // Chromium's sandbox refuses to run as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: findBrowser(),
    headless: true,
    args,
    userDataDir: profile,
    defaultViewport: {width, height},
    protocolTimeout: 120_000,
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try {
      await close();
    } finally {
      rmSync(profile, {recursive: true, force: true});
    }
  };
  return browser;
}

// Opens the page (with `hash`, when given) and waits until its first run is
// drawn; errors on the page fail the caller through `errors`.
export async function openPage(browser, hash = '') {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.goto(pageUrl + hash);
  await page.waitForFunction(() => window.explorer?.state.runs > 0, {timeout: 30_000});
  return {page, errors};
}

// Downloads of the browser into a folder of their own: take(action) runs
// `action` (a click) and resolves to the file it downloads, {name, bytes}.
export async function downloads(browser) {
  const dir = mkdtempSync(path.join(tmpdir(), 'servosim-downloads-'));
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', {behavior: 'allowAndName', downloadPath: dir, eventsEnabled: true});
  const names = new Map();
  const waiting = new Map();
  session.on('Browser.downloadWillBegin', (event) => names.set(event.guid, event.suggestedFilename));
  session.on('Browser.downloadProgress', (event) => {
    if (event.state === 'inProgress') return;
    const done = waiting.get('next');
    if (!done) return;
    waiting.delete('next');
    done(event);
  });
  return {
    async take(action) {
      const finished = new Promise((resolve) => waiting.set('next', resolve));
      await action();
      const event = await finished;
      if (event.state !== 'completed') throw new Error(`the download ended ${event.state}`);
      const file = path.join(dir, event.guid);
      const bytes = readFileSync(file);
      rmSync(file, {force: true});
      return {name: names.get(event.guid), bytes};
    },
    close() {
      rmSync(dir, {recursive: true, force: true});
    },
  };
}
