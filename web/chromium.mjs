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

// Resolves as `promise` does, or rejects after `ms` with an error that
// names `what` was being waited for: no wait of the tests is unbounded.
export function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms / 1000} s waiting for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Closes the browser, or kills it when it does not close within 30 s.
export async function closeBrowser(browser) {
  if (!browser) return;
  try {
    await within(30_000, 'Chromium to close', browser.close());
  } catch (error) {
    browser.process()?.kill('SIGKILL');
    throw error;
  }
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
  await page.goto(pageUrl + hash, {timeout: 30_000});
  await page.waitForFunction(() => window.explorer?.state.runs > 0, {timeout: 30_000})
    .catch((error) => { throw new Error(`the page ${pageUrl + hash} drew no first run: ${error.message}`); });
  return {page, errors};
}

// Chromium silently drops a page's download (no event: it never begins)
// when about ten have begun within the last second; take() starts at most
// this many a second.
const DOWNLOADS_PER_SECOND = 8;

// Downloads of the browser into a folder of their own: take(action, what)
// runs `action` (a click) and resolves to the file it downloads, {name,
// bytes}. The download is the first to begin after the action, followed
// by its own id (guid) to its end; `what` names it in the error when it
// does not begin within `begin` ms or end within `end` ms after.
export async function downloads(browser, {begin = 15_000, end = 30_000} = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'servosim-downloads-'));
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', {behavior: 'allowAndName', downloadPath: dir, eventsEnabled: true});
  const names = new Map();
  // Downloads begun that no take() waits for, and the take() waiting for
  // the next to begin; ends by guid, and the take() waiting for each.
  let unclaimed = [];
  let beginWaiter = null;
  const ended = new Map();
  const endWaiters = new Map();
  session.on('Browser.downloadWillBegin', (event) => {
    names.set(event.guid, event.suggestedFilename);
    if (beginWaiter) {
      beginWaiter(event.guid);
      beginWaiter = null;
    } else {
      unclaimed.push(event.guid);
    }
  });
  session.on('Browser.downloadProgress', (event) => {
    if (event.state === 'inProgress') return;
    const done = endWaiters.get(event.guid);
    if (done) {
      endWaiters.delete(event.guid);
      done(event);
    } else {
      ended.set(event.guid, event);
    }
  });
  const started = [];
  let queue = Promise.resolve();
  const takeOne = async (action, what) => {
    // At most DOWNLOADS_PER_SECOND begun in any second.
    if (started.length >= DOWNLOADS_PER_SECOND) {
      const wait = started.shift() + 1000 - Date.now();
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    }
    // A download that began unasked (or late, for an action that failed)
    // is not this action's.
    unclaimed = [];
    const begun = new Promise((resolve) => { beginWaiter = resolve; });
    started.push(Date.now());
    try {
      await within(begin, `${what}: its click`, action());
      const guid = await within(begin, `${what} to begin`, begun);
      const event = await within(end, `${what} (${names.get(guid)}, ${guid}) to end`,
        ended.has(guid) ? Promise.resolve(ended.get(guid)) : new Promise((resolve) => endWaiters.set(guid, resolve)));
      ended.delete(guid);
      if (event.state !== 'completed') throw new Error(`${what} (${names.get(guid)}, ${guid}) ended ${event.state}`);
      const file = path.join(dir, guid);
      const bytes = readFileSync(file);
      rmSync(file, {force: true});
      return {name: names.get(guid), bytes};
    } finally {
      beginWaiter = null;
    }
  };
  return {
    // One download at a time, in the order asked.
    take(action, what = 'the download') {
      const result = queue.then(() => takeOne(action, what));
      queue = result.catch(() => {});
      return result;
    },
    close() {
      rmSync(dir, {recursive: true, force: true});
    },
  };
}
