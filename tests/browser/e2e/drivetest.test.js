// The drive-test view against the real engine: full tests on a temporary folder, pause and stop,
// the engine's refusals, and the safeguards of the erasing raw test.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  AppSession, screenshot, accessibilityProblems, apiGet, apiPost, REPO,
} from '../lib/harness.js';

const app = new AppSession([['GET', '/api/drivetest-status'], ['POST', '/api/drivetest/start']]);
let page;

before(async () => {
  ({ page } = await app.open());
  await page.getByRole('tab', { name: 'Test a drive' }).click();
});
after(() => app.close());
// A test that failed half-way must not leave a drive test running for the next one.
afterEach(async () => {
  if (!app.missing && (await apiGet('/api/drivetest-status')).is_running) {
    await apiPost('/api/drivetest/stop');
    await page.locator('#dt-verdict').waitFor({ state: 'visible', timeout: 60000 });
  }
});

const it = (name, fn) => app.test(test, name, fn);

async function fillForm({ folder, claimed, unit = 'GB', cap = '' }) {
  await page.locator('#dt-folder').fill(folder);
  await page.locator('#dt-unit').selectOption(unit);
  await page.locator('#dt-claimed').fill(claimed);
  await page.locator('#dt-cap').fill(cap);
}

const runMark = () => page.evaluate(() => window.ravlen.drivetest.startedAt);

// The verdict of the run started after `mark` was taken (the card of the one before may still be
// up for a moment after the click).
async function verdictTitle(mark) {
  await page.waitForFunction((m) => window.ravlen.drivetest.startedAt !== m
    && !document.querySelector('#dt-verdict').hidden, mark, { timeout: 120000 });
  return page.locator('#dt-verdict h2').textContent();
}

it('entering a folder fills in the capacity its drive reports', async () => {
  const folder = app.tempDir('drive');
  await page.locator('#dt-claimed').fill('');
  await page.locator('#dt-folder').fill(folder);
  await page.locator('#dt-folder').press('Tab');
  await page.locator('#dt-volume.msg-ok').waitFor();
  const vol = await apiGet(`/api/drivetest-suggest-capacity?target_dir=${encodeURIComponent(folder)}`);
  assert.equal(await page.locator('#dt-claimed').inputValue(), (vol.total_bytes / 1e9).toFixed(2));
  assert.match(await page.locator('#dt-volume').textContent(), /The drive reports .* GB in total, .* GB free/);
  await page.locator('#dt-unit').selectOption('bytes');
  assert.equal(await page.locator('#dt-claimed').inputValue(), String(vol.total_bytes));

  // What the user types while the drive is being asked stays, in the unit it was typed in.
  await page.route('**/api/drivetest-suggest-capacity*', async (route) => {
    await new Promise((r) => setTimeout(r, 500));
    await route.continue();
  });
  await page.locator('#dt-folder').fill(app.tempDir('drive'));
  await page.locator('#dt-folder').press('Tab');
  await page.locator('#dt-claimed').fill('50331648');
  await page.locator('#dt-volume.msg-ok').waitFor();
  assert.equal(await page.locator('#dt-claimed').inputValue(), '50331648');
  assert.equal(await page.locator('#dt-unit').inputValue(), 'bytes');
  await page.unroute('**/api/drivetest-suggest-capacity*');
});

it('a full test of a sound folder ends with a clear verdict', async () => {
  const cases = [
    { claimed: '50331648', unit: 'bytes', cap: '', title: /^✅ Genuine: the drive holds what it claims$/, figure: /Checkpoints passed40 of 40/ },
    { claimed: '2', unit: 'GB', cap: '0.03', title: /^✅ No faults in the part that was tested$/, figure: /Tested0\.03 GB/ },
  ];
  for (const c of cases) {
    const folder = app.tempDir('drive');
    await fillForm({ folder, ...c });
    const mark = await runMark();
    await page.getByRole('button', { name: 'Start test' }).click();
    assert.match(await verdictTitle(mark), c.title);
    assert.match(await page.locator('#dt-verdict .verdict-figures').textContent(), c.figure);
    assert.match(await page.locator('#dt-verdict .verdict-next').textContent(), /What to do now/);
    assert.deepEqual(fs.readdirSync(folder), [], 'the test files are removed');
    await screenshot(page, `drivetest-verdict-${c.unit}`);
  }
  assert.deepEqual(await accessibilityProblems(page), []);
  await page.setViewportSize({ width: 1000, height: 700 });
  await screenshot(page, 'drivetest-verdict-narrow');
  await page.setViewportSize({ width: 1400, height: 900 });
});

it('a verdict that arrives before the answer to the start is still shown', async () => {
  // The answer is held back until the small test has ended and sent its result.
  await page.route('**/api/drivetest/start', async (route) => {
    const response = await route.fetch();
    for (let i = 0; i < 100 && (await apiGet('/api/drivetest-status')).is_running; i += 1) {
      await new Promise((r) => setTimeout(r, 100));
    }
    await route.fulfill({ response });
  });
  await fillForm({ folder: app.tempDir('drive'), claimed: '8388608', unit: 'bytes' });
  const mark = await runMark();
  await page.getByRole('button', { name: 'Start test' }).click();
  assert.match(await verdictTitle(mark), /Genuine/);
  assert.equal(await page.getByRole('button', { name: 'Start test' }).isEnabled(), true, 'the page does not wait for a test that has ended');
  await page.unroute('**/api/drivetest/start');
});

const FAKE_DRIVE = path.join(REPO, 'build/bin/ravlen_fake_drive');

function fakeDriveMissing() {
  if (process.getuid?.() !== 0) return 'the simulated drive needs root (loop device, mount)';
  if (!fs.existsSync('/dev/fuse')) return 'no /dev/fuse';
  if (!fs.existsSync(FAKE_DRIVE)) return `${FAKE_DRIVE} is not built`;
  const tools = ['losetup', 'mkfs.ext4', 'mount', 'umount', 'fusermount3'];
  const absent = tools.filter((t) => spawnSync('sh', ['-c', `command -v ${t}`]).status !== 0);
  if (absent.length) return `missing ${absent.join(', ')}`;
  if (spawnSync('losetup', ['-f']).status !== 0) return 'no free loop device';
  return '';
}

// A counterfeit stick: it claims `claimed` bytes and stores `real` of them, writes beyond wrapping
// onto lower addresses; ext4 on a loop device over it, mounted. Everything is undone afterwards.
async function withFakeDrive(claimed, real, fn) {
  const dir = app.tempDir('fake');
  const fuse = path.join(dir, 'fuse');
  const mnt = path.join(dir, 'mnt');
  fs.mkdirSync(fuse);
  fs.mkdirSync(mnt);
  const run = (cmd, args) => {
    const r = spawnSync(cmd, args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
    return r.stdout.trim();
  };
  const daemon = spawn(FAKE_DRIVE, ['-f', '-s', `--claimed=${claimed}`, `--real=${real}`, fuse], { stdio: 'ignore' });
  let loop = '';
  try {
    for (let i = 0; i < 100 && !fs.existsSync(path.join(fuse, 'disk')); i += 1) await new Promise((r) => setTimeout(r, 100));
    loop = run('losetup', ['--find', '--show', path.join(fuse, 'disk')]);
    run('mkfs.ext4', ['-q', '-F', '-O', '^has_journal', '-m', '0', loop]);
    run('mount', ['-t', 'ext4', loop, mnt]);
    await fn(mnt);
  } finally {
    spawnSync('umount', [mnt]);
    if (loop) spawnSync('losetup', ['-d', loop]);
    spawnSync('fusermount3', ['-u', fuse]);
    daemon.kill();
  }
}

test('a counterfeit drive gets the fake-capacity card', { skip: fakeDriveMissing() || false }, async () => {
  if (app.missing) return;
  const MiB = 1048576;
  await withFakeDrive(256 * MiB, 64 * MiB, async (mnt) => {
    await page.locator('#dt-unit').selectOption('GB');
    await page.locator('#dt-claimed').fill('');
    await page.locator('#dt-cap').fill('');
    await page.locator('#dt-folder').fill(mnt);
    await page.locator('#dt-folder').press('Tab');
    await page.locator('#dt-volume.msg-ok').waitFor();
    const vol = await apiGet(`/api/drivetest-suggest-capacity?target_dir=${encodeURIComponent(mnt)}`);
    assert.equal(await page.locator('#dt-claimed').inputValue(), (vol.total_bytes / 1e9).toFixed(2), 'the claimed size comes from the drive');
    const mark = await runMark();
    await page.getByRole('button', { name: 'Start test' }).click();
    const title = await verdictTitle(mark);
    const { result } = await apiGet('/api/drivetest-status');
    assert.equal(result.status, 'fake_capacity');
    // Where the wrap-around overwrote the start of the test data the estimate is 0 and says
    // nothing of the real size; otherwise the card names it.
    if (result.real_capacity_estimate > 0) {
      assert.match(title, /^🚫 Fake capacity: it really holds about [\d.]+ [MGk]B, not 0\.\d\d GB$/);
    } else {
      assert.equal(title, `🚫 Fake capacity: it does not hold ${(vol.total_bytes / 1e9).toFixed(2)} GB`);
    }
    const card = page.locator('#dt-verdict');
    assert.match(await card.locator('.verdict-body').textContent(), /Proof: .+/);
    assert.match(await card.locator('.verdict-next').textContent(), /counterfeit: return it/);
    assert.deepEqual(fs.readdirSync(mnt).filter((n) => n.startsWith('RavlenDriveTest')), [], 'the test files are removed');
    await screenshot(page, 'drivetest-fake-capacity');
  });
});

it('every verdict gets its own card with the figures that matter and what to do next', async () => {
  const base = { method: 'full_sequential_verify', claimed_bytes: 64e9, tested_bytes: 64e9, verified_bytes: 64e9,
    checkpoints_total: 40, checkpoints_passed: 40, bad_sectors: [], first_error: null, error: null,
    real_capacity_estimate: null, write_mb_per_sec: 20.5, read_mb_per_sec: 80.1 };
  const firstError = { offset: 8053063680, type: 'addressing', detail: 'Data at 8.05 GB holds the test data written for 0.00 GB' };
  const cases = [
    { res: { status: 'fake_capacity', real_capacity_estimate: 8053063680, verified_bytes: 8589934592, first_error: firstError, bad_sectors: [8053063680], checkpoints_passed: 5 },
      title: 'Fake capacity: it really holds about 8.05 GB, not 64.0 GB', text: [firstError.detail, 'never store more than 8.05 GB'], tone: 'bad' },
    { res: { status: 'bad_sectors_found', corrupted_sectors: 2, altered_sectors: 1, bad_sectors: [1048576, 2097152, 3145728], first_error: { offset: 1048576, type: 'corrupted', detail: 'Checkpoint at 1,048,576 read back wrong' } },
      title: 'Bad sectors found', text: ['2 place(s) failed', 'Checkpoint at 1,048,576 read back wrong', 'Faults found3'], tone: 'bad' },
    { res: { status: 'genuine', tested_bytes: 30e9, verified_bytes: 30e9, files_bytes: 31e9, filesystem_bytes: 3e9, suggest_emptying: true },
      title: 'Genuine: the drive holds what it claims', text: ['all the free space', 'files took 31.00 GB and the file system itself 3.00 GB', 'empty the drive', 'Taken by files31.00 GB'], tone: 'good' },
    { res: { status: 'inconclusive', tested_bytes: 30e9, verified_bytes: 30e9 },
      title: 'No faults found, but not the whole drive was tested', text: ['Only 30.00 GB of the claimed 64.0 GB'], tone: 'warn' },
    { res: { status: 'error', tested_bytes: 0, verified_bytes: 0, error: '[Errno 5] Input/output error', method: 'full' },
      title: 'The test could not finish', text: ['[Errno 5] Input/output error'], tone: 'bad' },
  ];
  for (const c of cases) {
    await page.evaluate((res) => window.ravlen.drivetest.showVerdict(res, '/media/stick'), { ...base, ...c.res });
    const card = page.locator('#dt-verdict');
    assert.match(await card.locator('h2').textContent(), new RegExp(`${c.title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`), c.res.status);
    assert.equal(await card.getAttribute('class'), `panel verdict verdict-${c.tone}`, c.res.status);
    const text = await card.textContent();
    for (const t of c.text) assert.ok(text.includes(t), `${c.res.status}: "${t}" in ${text}`);
    assert.match(text, /What to do now/);
    await screenshot(page, `drivetest-verdict-${c.res.status}`);
  }
  assert.deepEqual(await accessibilityProblems(page), []);
});

it('stall warnings show the engine\'s first notice, then how long the drive has been silent', async () => {
  const first = '⏳ Still working — no update for 6s testing /media/stick. A slow, flaky, or sleeping external drive can pause here for a while on a single write/verify; it hasn\'t crashed. If this goes on for several minutes, the drive itself may be the problem — try Stop Test and reconnecting it.';
  const stall = page.locator('#dt-stall');
  await page.evaluate((m) => window.ravlen.drivetest.onEvent({ type: 'stall_warning', first: true, stalled_for: 6, target_dir: '/media/stick', message: m }), first);
  assert.equal(await stall.textContent(), first);
  await page.evaluate(() => window.ravlen.drivetest.onEvent({ type: 'stall_warning', first: false, stalled_for: 16, target_dir: '/media/stick', message: null }));
  assert.match(await stall.textContent(), /^⏳ Still no progress after 16 s on \/media\/stick\./);
  await screenshot(page, 'drivetest-stall');
  await page.reload();
  await page.getByRole('tab', { name: 'Test a drive' }).click();
});

it('a running test shows its progress, pauses, resumes and stops', async () => {
  const folder = app.tempDir('drive');
  await fillForm({ folder, claimed: '8' });
  const mark = await runMark();
  await page.getByRole('button', { name: 'Start test' }).click();
  await page.locator('#dt-verdict').waitFor({ state: 'hidden' });
  await page.waitForFunction(() => /GB of/.test(document.querySelector('#dt-written-text').textContent));
  await page.getByRole('button', { name: 'Pause' }).click();
  await page.locator('#dt-phase', { hasText: 'Paused' }).waitFor();
  const status = await apiGet('/api/drivetest-status');
  assert.equal(status.is_running, true);
  assert.equal(status.is_paused, true);
  assert.ok(await page.locator('#dt-facts .fact').count() >= 5, 'speeds, checkpoint and bad sectors are shown');
  await screenshot(page, 'drivetest-paused');

  await page.getByRole('button', { name: 'Resume' }).click();
  assert.equal((await apiGet('/api/drivetest-status')).is_paused, false);
  await page.getByRole('button', { name: 'Stop test' }).click();
  assert.match(await verdictTitle(mark), /Test stopped: no verdict/);
  assert.deepEqual(fs.readdirSync(folder), [], 'a stopped test leaves no file behind');
  await screenshot(page, 'drivetest-stopped');
});

it('the engine\'s refusals are shown next to the form', async () => {
  await fillForm({ folder: '/nonexistent/ravlen', claimed: '16' });
  await page.getByRole('button', { name: 'Start test' }).click();
  await page.locator('#dt-msg.msg-error', { hasText: 'Choose a valid, existing folder on the drive you want to test.' }).waitFor();

  const folder = app.tempDir('drive');
  for (const claimed of ['', 'abc', '0']) {
    await fillForm({ folder, claimed });
    await page.getByRole('button', { name: 'Start test' }).click();
    await page.locator('#dt-msg.msg-error', { hasText: 'Enter the capacity the drive claims' }).waitFor();
  }
});

it('the erasing raw test needs the typed phrase and explains the engine\'s answer', async () => {
  const folder = app.tempDir('drive');
  fs.writeFileSync(`${folder}/holiday.jpg`, 'x');
  await page.locator('#dt-folder').fill(folder);
  await page.locator('#dt-claimed').fill('64');
  await page.locator('input[name="dt-method"][value="quick_raw"]').check();
  const danger = page.locator('#dt-danger');
  await danger.waitFor({ state: 'visible' });
  await danger.getByText('of data will be destroyed').waitFor();
  assert.match(await danger.textContent(), /\(1 item at the top level\)/);
  const start = page.getByRole('button', { name: 'Erase drive and test' });
  assert.equal(await start.isDisabled(), true);
  await page.locator('#dt-confirm').fill('szbku keek hsjsu');
  assert.equal(await start.isDisabled(), true, 'the phrase is case-sensitive');
  await page.locator('#dt-confirm').fill('SZBKU KEEK HSJSU');
  assert.equal(await start.isDisabled(), false);
  await screenshot(page, 'drivetest-raw-confirm');
  await start.click();
  // No drive letters here: the engine refuses before asking for rights (Windows answers 403 with
  // the elevation hint instead, which the page explains the same way).
  await page.locator('#dt-msg.msg-error').waitFor();
  assert.match(await page.locator('#dt-msg').textContent(), /Choose a valid drive to test\.|administrator/);

  // An engine without administrator rights on Windows answers 403; the page explains it and
  // offers the way to get those rights. Replayed here with the engine's own answer.
  await page.route('**/api/drivetest/start', (route) => route.fulfill({
    status: 403,
    contentType: 'application/json',
    body: JSON.stringify({ status: 'error', message: 'Raw device testing needs administrator privileges. Right-click "Ravlen Recovery Pro.exe" and choose "Run as administrator" — this window will hand over to the administrator copy automatically. Then start the test again there.', needs_elevation: true }),
  }));
  await start.click();
  await page.locator('#dt-msg', { hasText: 'The full test needs no such rights' }).waitFor();
  await page.getByRole('button', { name: 'How to get administrator rights' }).click();
  await page.locator('#elevate-msg').waitFor({ state: 'visible' });
  await screenshot(page, 'drivetest-needs-elevation');
  await page.unroute('**/api/drivetest/start');
  await page.locator('#elevate-msg [data-close]').click();
  await page.locator('input[name="dt-method"][value="full"]').check();
  assert.deepEqual(app.errors, []);
});
