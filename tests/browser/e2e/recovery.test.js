// The recovery view against the real engine: scanning the sample image, filtering, previewing,
// recovering to disk, sessions, exclusions, a live folder scan and a list of 100,000 records.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  AppSession, screenshot, accessibilityProblems, apiGet, apiPost, routeMissing,
} from '../lib/harness.js';

const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');
// What the sample image holds, byte for byte, for the files whose bytes are fixed.
const SAMPLE = {
  'Sample_Audio_Track.mp3': Buffer.concat([hex('4944330400000000001F544954320000000D000000'),
    Buffer.from('Ravlen Audio Track'), hex('FFFB9044000000')]),
  'Studio_Voice_Recording.wav': hex('524946462400000057415645666D74201000000001000100 44AC0000885801000200100064617461 00000000'),
  'Financial_Q3_Report_2026.pdf': Buffer.from('%PDF-1.7\n1 0 obj\n<< /Title (Confidential Financial Q3 Report 2026) /Author (Vorlanthias Data) >>\nendobj\n%%EOF'),
  'Project_Architecture_Diagram.png': hex('89504E470D0A1A0A0000000D4948445200000100000001000806000000 49454E44AE426082'),
  'Database_Passwords_Secret.txt': null, // its host name is the engine's choice
  'Family_Vacation_HighRes.jpg': hex('FFD8FFE000104A46494600010101006000600000FFDB0043000806060706050807070709 08FFD9'),
};
const SAMPLE_NAMES = Object.keys(SAMPLE);
const GOOD_HEALTH = ['100% Recoverable', 'Intact File', 'Intact', '100% Intact', 'Verified Intact'];

const app = new AppSession([['GET', '/api/results'], ['POST', '/api/recover'], ['GET', '/api/drives']]);
let page;

before(async () => {
  ({ page } = await app.open());
});
after(() => app.close());

const it = (name, fn) => app.test(test, name, fn);

const row = (name) => page.locator('#list .row:not([hidden])', { hasText: name });

async function listNames() {
  return page.locator('#list .row:not([hidden]) .name').allTextContents();
}

async function startScan(target, mode) {
  if (await page.locator('#btn-show-setup').isVisible()) await page.locator('#btn-show-setup').click();
  if (target.sample) {
    await page.locator('.target-sample').click();
  } else {
    await page.locator('#custom-path').fill(target.path);
  }
  await page.locator(`input[name="mode"][value="${mode}"]`).check();
  await page.getByRole('button', { name: 'Start scan' }).click();
}

// Starts a scan from the page and returns once the page shows that very scan finished (the phase
// of the one before may still read "Finished" for a moment after the click).
async function scan(target, mode, timeout = 60000) {
  const before = await page.evaluate(() => window.ravlen.recovery.startedAt);
  await startScan(target, mode);
  await page.waitForFunction((t) => window.ravlen.recovery.startedAt !== t
    && document.querySelector('#scan-phase').textContent === 'Finished', before, { timeout });
  await nextFrame(); // the list draws its last rows in the frame after the one that finished
}

function nextFrame() {
  return page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); }));
}

async function resetFilters() {
  await page.locator('#flt-name').fill('');
  await page.locator('#flt-category').selectOption('');
  await page.locator('#flt-health').selectOption('-1');
  await page.locator('#flt-deleted').setChecked(false);
  await page.locator('#sort-key').selectOption('found');
  await page.waitForTimeout(200);
}

it('quick and deep scans of the sample image list its deleted files', async () => {
  // The deep scan runs last: the tests after this one work on its results.
  for (const mode of ['quick', 'deep']) {
    await scan({ sample: true }, mode);
    const results = await apiGet('/api/results');
    const names = await listNames();
    assert.equal(names.length, results.total_found, mode);
    assert.deepEqual(names, results.files.map((f) => f.filename), `${mode}: the list keeps the order found`);
    for (const n of SAMPLE_NAMES) assert.ok(names.includes(n), `${mode}: ${n} is listed`);
    assert.equal(names.some((n) => n.startsWith('Carved_')), mode === 'deep', `${mode}: carved files only in a deep scan`);
    assert.equal(await page.locator('#count-found').textContent(), String(results.total_found), mode);
    assert.equal(await page.locator('#scan-percent').textContent(), '100%', mode);
    assert.match(await page.locator('#scan-target-name').textContent(), new RegExp(`${mode} scan`));
    // Only the deep scan's sector search touches the map; a quick scan says why it stays empty.
    const reached = await page.locator('#sector-map .cell-1, #sector-map .cell-2').count();
    assert.equal(reached > 0, mode === 'deep', `${mode}: cells reached: ${reached}`);
    assert.equal(await page.locator('#sector-note').isVisible(), mode === 'quick', `${mode}: note on the empty map`);
    assert.match(await page.locator('#status-line').textContent(), new RegExp(`Finished: ${results.total_found} files found`), mode);
    await screenshot(page, `recovery-sample-${mode}`);
  }
});

it('filters, search and sort show exactly the matching records', async () => {
  const { files } = await apiGet('/api/results');
  const isImage = (f) => /\.(jpe?g|png|gif|bmp|heic|tiff?|webp|raw|cr2|nef|orf|arw|psd|svg)$/i.test(f.filename);
  const cases = [
    { name: 'Images', set: () => page.locator('#flt-category').selectOption('Images'), want: files.filter(isImage).map((f) => f.filename) },
    { name: 'Audio', set: () => page.locator('#flt-category').selectOption('Audio'), want: files.filter((f) => /\.(mp3|wav)$/i.test(f.filename)).map((f) => f.filename) },
    { name: 'search', set: () => page.locator('#flt-name').fill('VACATION'), want: files.filter((f) => /vacation/i.test(f.filename)).map((f) => f.filename) },
    { name: 'good health', set: () => page.locator('#flt-health').selectOption('0'), want: files.filter((f) => GOOD_HEALTH.includes(f.health)).map((f) => f.filename) },
    {
      name: 'size, largest first',
      set: () => page.locator('#sort-key').selectOption('size'),
      want: [...files].map((f, i) => ({ ...f, i })).sort((a, b) => b.size - a.size || a.i - b.i).map((f) => f.filename),
      ordered: true,
    },
  ];
  for (const c of cases) {
    await resetFilters();
    await c.set();
    await page.waitForTimeout(300);
    const got = await listNames();
    if (c.ordered) assert.deepEqual(got, c.want, c.name);
    else assert.deepEqual([...got].sort(), [...c.want].sort(), c.name);
    assert.ok(c.want.length > 0, `${c.name} matches something`);
  }
  await resetFilters();
  await page.locator('#flt-category').selectOption('Images');
  await page.waitForTimeout(200);
  await screenshot(page, 'recovery-filtered-images');
});

it('the preview shows the JPEG, its fields and its first bytes', async () => {
  await resetFilters();
  await page.locator('#flt-category').selectOption('Images');
  await row('Family_Vacation_HighRes.jpg').click();
  const body = page.locator('#preview-body');
  await body.locator('h3', { hasText: 'Family_Vacation_HighRes.jpg' }).waitFor();
  const hexText = await body.locator('.hexdump').textContent();
  assert.match(hexText, /^00000000: FF D8 FF E0 00 10 4A 46 49 46/);
  const fields = await body.locator('.fields').textContent();
  assert.match(fields, /Path\/Family_Vacation_HighRes\.jpg/);
  assert.match(fields, /Size39 B \(39 bytes\)/);
  assert.match(fields, /Found byFAT Metadata/);
  assert.match(fields, /Offset0x12000 \(73,728\)/);
  // The picture element streams the record's bytes; this sample is only a JPEG header, which no
  // browser can draw, so the page says so instead of showing a broken image.
  const bytes = await page.evaluate(async () => {
    const r = await fetch(`/api/preview-stream?file_id=${window.ravlen.recovery.preview.currentId}`);
    return { type: r.headers.get('content-type'), data: [...new Uint8Array(await r.arrayBuffer())] };
  });
  assert.equal(bytes.type, 'image/jpeg');
  assert.deepEqual(Buffer.from(bytes.data), SAMPLE['Family_Vacation_HighRes.jpg']);
  await body.getByText('The picture cannot be drawn').waitFor();
  assert.equal(await body.locator('.hex-block').getAttribute('open'), '');
  await screenshot(page, 'recovery-preview-jpeg');
  assert.deepEqual(await accessibilityProblems(page), []);

  await resetFilters();
  await row('Database_Passwords_Secret.txt').click();
  await body.locator('h3', { hasText: 'Database_Passwords_Secret.txt' }).waitFor();
  await body.locator('.text-preview', { hasText: 'DATABASE_URL=postgres://admin:' }).waitFor();
  assert.match(await body.locator('.hexdump').textContent(), /^00000000: 44 41 54 41 42 41 53 45/);
  assert.equal(await body.locator('.hex-block').getAttribute('open'), '');

  await row('Sample_Audio_Track.mp3').click();
  await body.locator('audio').waitFor();
  assert.match(await body.locator('audio').getAttribute('src'), /\/api\/preview-stream\?file_id=\d+$/);
  await page.setViewportSize({ width: 1000, height: 700 });
  await screenshot(page, 'recovery-preview-audio');
  await page.setViewportSize({ width: 1400, height: 900 });
});

it('every file is recovered into the chosen folder with its bytes intact', async () => {
  const dest = app.tempDir('recovered');
  const { files } = await apiGet('/api/results');
  await resetFilters();
  await page.getByRole('button', { name: 'Select all shown' }).click();
  assert.match(await page.locator('#selection-info').textContent(), new RegExp(`^${files.length} selected`));
  await page.locator('#dest-path').fill(dest);
  await page.getByRole('button', { name: `Recover ${files.length} files` }).click();
  const msg = page.locator('#recover-msg');
  await msg.locator('.output-dir').waitFor({ timeout: 60000 });
  assert.equal(await msg.locator('.output-dir').textContent(), dest);
  const summary = await msg.locator('p').first().textContent();
  const [, ok, all] = summary.match(/Successfully recovered (\d+) of (\d+) files!/);
  assert.equal(Number(all), files.length);

  const onDisk = fs.readdirSync(dest);
  // A file that came back shorter than its size is kept, with a note beside it.
  const partial = onDisk.filter((n) => n.endsWith('.RECOVERY_PARTIAL.txt'));
  assert.equal(onDisk.length - partial.length, files.length);
  for (const [name, bytes] of Object.entries(SAMPLE)) {
    assert.ok(onDisk.includes(name), `${name} was written`);
    const got = fs.readFileSync(path.join(dest, name));
    if (bytes) assert.deepEqual(got, bytes, name);
    else assert.match(got.toString(), /^DATABASE_URL=postgres:\/\/admin:Marbleheath4815\?@.+:5432\/production\nSECRET_KEY=qwT_580264137_Lantern\n$/);
  }
  const notes = onDisk.filter((n) => n.endsWith('.RECOVERY_FAILED.txt'));
  assert.equal(Number(ok), files.length - notes.length - partial.length);
  await screenshot(page, 'recovery-recovered');
});

const REFUSAL = 'Refusing to save recovered files inside the same folder/drive you just scanned. Writing there risks overwriting other not-yet-recovered deleted data before you get to it — choose a different destination (e.g. a different drive).';

const canUseLoopDevices = () => process.getuid?.() === 0
  && ['losetup', 'mkfs.ext4', 'mount', 'umount'].every((tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0);

// A small ext4 volume on a loop device, mounted, holding one picture; removed afterwards.
function withLoopVolume(fn) {
  const dir = app.tempDir('loop');
  const image = path.join(dir, 'disk.img');
  const mnt = path.join(dir, 'mnt');
  fs.mkdirSync(mnt);
  const run = (cmd, args) => {
    const r = spawnSync(cmd, args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
    return r.stdout.trim();
  };
  run('truncate', ['-s', '32M', image]);
  run('mkfs.ext4', ['-q', image]);
  const dev = run('losetup', ['-f', '--show', image]);
  return (async () => {
    try {
      run('mount', [dev, mnt]);
      fs.writeFileSync(path.join(mnt, 'holiday.jpg'), SAMPLE['Family_Vacation_HighRes.jpg']);
      run('sync', []);
      await fn(dev, mnt);
    } finally {
      spawnSync('umount', [mnt]);
      spawnSync('losetup', ['-d', dev]);
    }
  })();
}

it('a destination on the disk that was scanned raw is refused and nothing is written', async () => {
  await resetFilters();
  const msg = page.locator('#recover-msg.msg-error');
  if (!canUseLoopDevices()) {
    // Without root and loop devices no raw disk can be scanned here; the engine's own refusal
    // is replayed to check how the page presents it.
    await page.route('**/api/recover', (route) => route.fulfill({
      status: 400, contentType: 'application/json', body: JSON.stringify({ status: 'error', message: REFUSAL }),
    }));
    const dest = app.tempDir('refused');
    if (await page.locator('#btn-recover').isDisabled()) await page.getByRole('button', { name: 'Select all shown' }).click();
    await page.locator('#dest-path').fill(dest);
    await page.locator('#btn-recover').click();
    await msg.waitFor();
    assert.equal(await msg.textContent(), REFUSAL);
    assert.deepEqual(fs.readdirSync(dest), []);
    await page.unroute('**/api/recover');
    return;
  }
  await withLoopVolume(async (dev, mnt) => {
    await scan({ path: dev }, 'deep');
    assert.ok((await listNames()).some((n) => n.endsWith('.jpg')), 'the picture on the volume is found');
    await page.getByRole('button', { name: 'Select all shown' }).click();
    const dest = path.join(mnt, 'recovered');
    await page.locator('#dest-path').fill(dest);
    await page.locator('#btn-recover').click();
    await msg.waitFor();
    assert.equal(await msg.textContent(), REFUSAL);
    assert.equal(fs.existsSync(dest), false, 'nothing is created on the scanned disk');
    await screenshot(page, 'recovery-refused');
  });
});

it('a saved session loads back after the list was replaced', async () => {
  await resetFilters();
  const before = await apiGet('/api/results');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Save session…' }).click(),
  ]);
  const saved = path.join(app.tempDir('session'), download.suggestedFilename());
  await download.saveAs(saved);
  assert.match(download.suggestedFilename(), /^ravlen-session-.*\.json$/);
  const session = JSON.parse(fs.readFileSync(saved, 'utf8'));
  assert.equal(session.total_found, before.total_found);
  assert.deepEqual(session.files.map((f) => f.filename), before.files.map((f) => f.filename));

  const folder = app.tempDir('small');
  for (const n of ['a.txt', 'b.jpg', 'c.mp3']) fs.writeFileSync(path.join(folder, n), n);
  await scan({ path: folder }, 'quick');
  assert.deepEqual((await listNames()).sort(), ['a.txt', 'b.jpg', 'c.mp3']);

  await page.locator('#session-file').setInputFiles(saved);
  await page.locator('#session-msg.msg-ok', { hasText: `Loaded ${before.total_found} files from session!` }).waitFor();
  await page.waitForFunction((n) => document.querySelectorAll('#list .row:not([hidden])').length === n, before.total_found);
  assert.deepEqual(await listNames(), before.files.map((f) => f.filename));

  const bad = path.join(path.dirname(saved), 'not-a-session.json');
  fs.writeFileSync(bad, '{"hello": 1}');
  await page.locator('#session-file').setInputFiles(bad);
  await page.locator('#session-msg.msg-error', { hasText: 'is not a session file' }).waitFor();
  await screenshot(page, 'recovery-session-reloaded');
});

it('exclusions are shown as the engine cleaned and stored them', async () => {
  const details = page.locator('#exclusions');
  if (await page.locator('#btn-show-setup').isVisible()) await page.locator('#btn-show-setup').click();
  await details.locator('summary').click();
  try {
    // Typed at once: the opening of the section may be handled after the typing (a busy page),
    // and the stored list it asks for must not wipe what was typed.
    await page.locator('#ignore-paths').fill('  Backups  \n\n  node_cache');
    await page.locator('#ignore-exts').fill(' .JPG \n..log\n');
    await page.evaluate(() => window.ravlen.recovery.loadIgnoreList());
    assert.equal(await page.locator('#ignore-exts').inputValue(), ' .JPG \n..log\n');
    await page.getByRole('button', { name: 'Save exclusions' }).click();
    await page.locator('#ignore-msg.msg-ok').waitFor();
    assert.equal(await page.locator('#ignore-paths').inputValue(), 'Backups\nnode_cache');
    assert.equal(await page.locator('#ignore-exts').inputValue(), 'jpg\nlog');
    const stored = await apiGet('/api/ignore-list');
    assert.deepEqual(stored.rules, { path_substrings: ['Backups', 'node_cache'], extensions: ['jpg', 'log'] });
    await screenshot(page, 'recovery-exclusions');
  } finally {
    // Later tests scan .jpg files: leave no rule behind, whatever happened above.
    await apiPost('/api/ignore-list', { path_substrings: [], extensions: [] });
    await details.locator('summary').click();
  }
});

it('a folder scan fills the list while it runs', async () => {
  await resetFilters();
  const folder = app.tempDir('many');
  const COUNT = 20000;
  for (let d = 0; d < 20; d += 1) {
    const sub = path.join(folder, `dir${d}`);
    fs.mkdirSync(sub);
    for (let i = 0; i < COUNT / 20; i += 1) fs.writeFileSync(path.join(sub, `photo_${d}_${i}.jpg`), 'x');
  }
  await page.evaluate(() => {
    window.__samples = [];
    const look = () => {
      window.__samples.push({
        phase: document.querySelector('#scan-phase').textContent,
        rows: window.ravlen.recovery.store.length,
      });
      if (window.__samples.length < 20000) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  await scan({ path: folder }, 'quick', 120000);
  const samples = await page.evaluate(() => window.__samples);
  const live = samples.filter((s) => s.phase === 'Scanning' && s.rows > 0 && s.rows < COUNT);
  assert.ok(live.length > 0, 'rows appeared before the scan ended');
  assert.equal(await page.locator('#results-count').textContent(), '20,000 files');
  await screenshot(page, 'recovery-folder-scanned');
});

it('a typed path that does not exist is caught before scanning', async () => {
  if (await routeMissing('GET', '/api/drivetest-suggest-capacity')) return; // not in this engine yet
  await startScan({ path: '/nonexistent/ravlen/folder' }, 'quick');
  await page.locator('#scan-start-msg.msg-error', { hasText: 'Nothing was found at' }).waitFor();
  await startScan({ path: '~/Pictures' }, 'quick');
  await page.locator('#scan-start-msg.msg-error', { hasText: 'Type the full path' }).waitFor();
  await page.locator('#custom-path').fill('');
});

it('refusals keep their paragraphs and commands, and a stall notice shows beside the status', async () => {
  // The engine's own texts for a raw device it may not read and for a scan that seems to stand
  // still, fed to the page as the scan stream delivers them.
  const refusal = "🔒 Access Denied: reading the raw device '/dev/sdz' directly (not through a mounted volume) needs administrator privileges — this is the one case Ravlen Recovery doesn't run elevated by default, since regular drive scans don't need it.\n\nTo scan this raw device: quit Ravlen Recovery Pro, then run its engine manually with elevated privileges from Terminal:\n👉  sudo /opt/ravlen/ravlen_engine \"/opt/ravlen/app\"";
  const stall = '⏳ Still working — no update for 7s on: /dev/sdz. Large network drives, iCloud-backed folders, or bundled packages (.photoslibrary, .app, etc.) can pause here for a while; it hasn\'t crashed.';
  const status = await page.locator('#status-line').textContent();
  await page.evaluate(([r, st]) => window.ravlen.recovery.applyEvents([
    { type: 'progress', progress: 40, current_path: st, found_count: 3, scanned_files_count: 3, sector_map: new Array(100).fill(0) },
    { type: 'error', message: r },
  ]), [refusal, stall]);
  const notice = page.locator('#scan-notice');
  assert.equal(await notice.textContent(), stall);
  assert.equal(await page.locator('#status-line').textContent(), status, 'the status line keeps what the scan last did');
  const alert = page.locator('#scan-errors .alert-lock');
  assert.deepEqual(await alert.locator('p').allTextContents(), [refusal.split('\n\n')[0],
    refusal.split('\n\n')[1].replace('\n', '')]);
  assert.equal(await alert.locator('code.command').textContent(), 'sudo /opt/ravlen/ravlen_engine "/opt/ravlen/app"');
  await screenshot(page, 'recovery-refusal-and-stall');
  assert.deepEqual(await accessibilityProblems(page), []);
  await alert.getByRole('button', { name: 'Dismiss message' }).click();
  assert.equal(await page.locator('#scan-errors .alert').count(), 0);
  await page.reload();
  await page.locator('#app').waitFor({ state: 'visible' });
});

it('100,000 records scroll in a list that builds only the rows in sight', async () => {
  const files = [];
  for (let i = 0; i < 100000; i += 1) {
    files.push({ filename: `IMG_${String(i).padStart(6, '0')}.jpg`, path: `/DCIM/${Math.floor(i / 1000)}/IMG_${i}.jpg`, size: 1000 + i, is_dir: false, is_deleted: i % 2 === 0, health: i % 3 ? '100% Recoverable' : 'Metadata Only', category: 'Images', recovery_method: 'Directory Metadata + Trash Scan' });
  }
  const answer = await apiPost('/api/load-session', { files });
  assert.equal(answer.message, 'Loaded 100000 files from session!');
  await page.reload();
  await page.locator('#results-count', { hasText: '100,000 files' }).waitFor({ timeout: 30000 });
  const rows = await page.locator('#list .row').count();
  assert.ok(rows < 100, `only ${rows} row elements exist`);

  await page.locator('#list').focus();
  await page.keyboard.press('End');
  await page.locator('#list .row.cursor .name', { hasText: 'IMG_099999.jpg' }).waitFor();
  await page.keyboard.press('Space');
  assert.match(await page.locator('#selection-info').textContent(), /^1 selected/);
  await page.locator('#flt-deleted').check();
  await page.locator('#results-count', { hasText: '50,000 shown of 100,000' }).waitFor();
  await page.getByRole('button', { name: 'Select all shown' }).click();
  assert.match(await page.locator('#selection-info').textContent(), /^50,001 selected/);
  await page.locator('#sort-key').selectOption('name');
  await page.locator('#sort-dir').click();
  await page.locator('#list').evaluate((l) => { l.scrollTop = 0; });
  await page.waitForTimeout(200);
  assert.equal((await listNames())[0], 'IMG_099998.jpg');
  await screenshot(page, 'recovery-100k');
  assert.deepEqual(app.errors, []);
});

// A disk with a GPT holding the committed exFAT and NTFS fixture images, on a loop device.
function withPartitionedDisk(fn) {
  const dir = app.tempDir('disk');
  const image = path.join(dir, 'disk.img');
  const fixtures = path.join(path.dirname(new URL(import.meta.url).pathname), '../../fixtures');
  const run = (cmd, args, input) => {
    const r = spawnSync(cmd, args, { encoding: 'utf8', input });
    if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
    return r.stdout.trim();
  };
  run('truncate', ['-s', '35M', image]);
  run('sfdisk', ['-q', image], 'label: gpt\n,16MiB\n,16MiB\n');
  const starts = JSON.parse(run('sfdisk', ['-J', image])).partitiontable.partitions.map((p) => p.start);
  ['exfat.img.gz', 'ntfs.img.gz'].forEach((gz, i) => {
    run('sh', ['-c', `gzip -dc "${path.join(fixtures, gz)}" | dd of="${image}" bs=512 seek=${starts[i]} conv=notrunc status=none`]);
  });
  const dev = run('losetup', ['-f', '--show', image]);
  return (async () => {
    try {
      await fn(dev);
    } finally {
      spawnSync('losetup', ['-d', dev]);
    }
  })();
}

it('each partition of a disk is named in the folder column and can be picked in a filter', async (t) => {
  const tools = ['losetup', 'sfdisk', 'gzip', 'dd'];
  if (process.getuid?.() !== 0 || !tools.every((tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0)) {
    t.skip('a disk on a loop device needs root, losetup and sfdisk');
    return;
  }
  await resetFilters();
  await withPartitionedDisk(async (dev) => {
    await scan({ path: dev }, 'quick');
    const { files } = await apiGet('/api/results');
    const labels = [...new Set(files.map((f) => f.volume_label))];
    assert.equal(labels.length, 2, `two partitions: ${labels}`);
    assert.match(labels[0], /^Partition 1 · exFAT · /);
    assert.match(labels[1], /^Partition 2 · NTFS · /);
    assert.ok(await page.locator('#flt-volume').isVisible(), 'the volume filter shows once records carry a volume');
    assert.deepEqual(await page.locator('#flt-volume option').allTextContents(), ['All volumes', ...labels]);
    const folders = await page.locator('#list .row:not([hidden]) .c-path').allTextContents();
    assert.ok(folders.length > 0 && folders.every((f) => labels.some((l) => f.startsWith(`${l} › `))), folders.join('\n'));

    await page.locator('#flt-volume').selectOption(labels[1]);
    await page.waitForTimeout(200);
    const shown = await page.locator('#list .row:not([hidden]) .c-path').allTextContents();
    const wanted = files.filter((f) => f.volume_label === labels[1]).length;
    assert.equal(await page.locator('#results-count').textContent(), `${wanted} shown of ${files.length}`);
    assert.ok(shown.length > 0 && shown.every((f) => f.startsWith(`${labels[1]} › `)), shown.join('\n'));
    await screenshot(page, 'recovery-partitions');
    await page.locator('#flt-volume').selectOption('');
  });
});
