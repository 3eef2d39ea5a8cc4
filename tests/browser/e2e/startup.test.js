// Start-up, heartbeat, administrator status and a lost engine, in headless Chromium.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import {
  Engine, launchBrowser, screenshot, watchErrors, accessibilityProblems, apiGet, REPO, ORIGIN, TOKEN, PAGE_LINK,
} from '../lib/harness.js';

const INDEX_FILE = pathToFileURL(path.join(REPO, 'app/frontend/index.html')).href;

let engine;
let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await engine?.stop();
});

test('the page opened as a file waits for the engine, then continues on the served page', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${INDEX_FILE}?token=${TOKEN}`);
  await page.getByText('Starting the recovery engine…').waitFor();
  await page.getByText(/Still waiting for the engine/).waitFor({ timeout: 15000 });
  await screenshot(page, 'startup-waiting');

  engine = await new Engine().start();
  await page.waitForURL(`${ORIGIN}/`, { timeout: 15000 });
  const errors = watchErrors(page);
  await page.locator('#app').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#boot').isVisible(), false);
  assert.equal(await page.locator('#engine-state').textContent(), 'Engine running');
  await screenshot(page, 'startup-ready');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a page load asks for nothing that is missing, and its icons are there', async () => {
  engine ??= await new Engine().start();
  const page = await browser.context.newPage();
  const errors = watchErrors(page);
  await page.goto(PAGE_LINK);
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.reload();
  await page.locator('#app').waitFor({ state: 'visible' });
  // What a browser asks for by itself (the favicon) and what the page declares.
  const icons = await page.evaluate(() => [...document.querySelectorAll('link[rel=icon]')].map((l) => l.href));
  assert.ok(icons.length > 0, 'the page declares no icon');
  for (const url of [...icons, `${ORIGIN}/favicon.ico`]) {
    const res = await page.request.get(url);
    assert.equal(res.status(), 200, url);
    assert.match(res.headers()['content-type'], /^image\//, url);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('heartbeats go out at start and every 30 seconds', async () => {
  const page = await browser.context.newPage();
  await page.clock.install();
  const beats = [];
  page.on('requestfinished', async (req) => {
    if (req.url().endsWith('/api/heartbeat') && req.method() === 'POST') {
      beats.push((await req.response())?.status());
    }
  });
  await page.goto(PAGE_LINK);
  await page.locator('#app').waitFor({ state: 'visible' });
  await assertEventually(() => beats.length === 1, 'first heartbeat');
  await page.clock.fastForward(29000);
  await page.waitForTimeout(300);
  assert.equal(beats.length, 1, 'no second heartbeat before 30 s');
  await page.clock.fastForward(1500);
  await assertEventually(() => beats.length === 2, 'second heartbeat');
  await page.clock.fastForward(30000);
  await assertEventually(() => beats.length === 3, 'third heartbeat');
  assert.deepEqual(beats, [200, 200, 200]);
  await page.close();
});

test('administrator status and the answer to a relaunch request are shown', async () => {
  const page = await browser.context.newPage();
  await page.goto(PAGE_LINK);
  const status = await apiGet('/api/admin-status');
  const pill = page.locator('#admin-state');
  await pill.waitFor({ state: 'visible' });
  assert.equal(await pill.textContent(), status.is_elevated ? 'Administrator' : 'Standard rights');

  await page.getByRole('button', { name: 'Administrator rights…' }).click();
  const box = page.locator('#elevate-msg');
  await box.waitFor({ state: 'visible' });
  const expected = status.is_elevated ? 'Already running as administrator.' : 'Right-click "Ravlen Recovery Pro.exe"';
  assert.match(await box.textContent(), new RegExp(expected.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  await screenshot(page, 'startup-relaunch-answer');
  await box.getByRole('button', { name: 'Close' }).click();
  assert.equal(await box.isVisible(), false);
  await page.close();
});

test('both views pass the automated accessibility checks and the tabs work from the keyboard', async () => {
  const page = await browser.context.newPage();
  await page.goto(PAGE_LINK);
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.waitForTimeout(300);
  assert.deepEqual(await accessibilityProblems(page), [], 'recovery view');
  await page.getByRole('tab', { name: 'Recover files' }).focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-drivetest');
  await page.locator('#view-drivetest').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#view-recover').isVisible(), false);
  assert.deepEqual(await accessibilityProblems(page), [], 'drive-test view');
  await page.close();
});

test('a lost engine is announced at once and the page picks up again when it is back', async () => {
  const page = await browser.context.newPage();
  await page.goto(PAGE_LINK);
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.waitForTimeout(500); // both event streams connected

  await engine.stop();
  const banner = page.locator('#banner');
  await banner.waitFor({ state: 'visible', timeout: 10000 });
  assert.match(await banner.textContent(), /Lost contact with the recovery engine/);
  assert.equal(await page.locator('#engine-state').textContent(), 'Engine not answering');
  await screenshot(page, 'startup-engine-lost');

  engine = await new Engine().start(); // waits out the connections the page had open
  await banner.waitFor({ state: 'hidden', timeout: 15000 });
  assert.equal(await page.locator('#engine-state').textContent(), 'Engine running');
  await page.close();
});

test('a page opened without the token says how to open it, and the link lets it in', async () => {
  await browser.context.clearCookies();
  const page = await browser.context.newPage();
  await page.goto(`${ORIGIN}/`);
  const note = page.locator('#token-missing');
  await note.waitFor({ state: 'visible', timeout: 10000 });
  assert.match(await note.textContent(), /open it through the link that the program printed .* or through the program's window/);
  await screenshot(page, 'startup-token-missing');

  const landing = await page.goto(PAGE_LINK);
  assert.equal(page.url(), `${ORIGIN}/`, 'the token leaves the address bar');
  assert.equal(landing.status(), 200);
  const [cookie] = (await browser.context.cookies()).filter((c) => c.name === 'ravlen_token');
  assert.equal(cookie.value, TOKEN);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  await page.locator('#app').waitFor({ state: 'visible' });
  await assertEventually(async () => (await page.locator('#engine-state').textContent()) === 'Engine running', 'engine running');
  assert.equal(await note.count(), 0);
  await page.close();
});

async function assertEventually(cond, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}
