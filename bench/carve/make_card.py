#!/usr/bin/env python3
"""Builds a camera-card image from files made by Debian's tools, deterministic from a seed.

Photos (ImageMagick, with an EXIF block and an embedded thumbnail written by exiftool, restart
markers from cjpeg, progressive copies from jpegtran, and one that carries a preview image after
its end listed by an MPF index as cameras write it), MP4 and MOV from ffmpeg (index at the end
and at the front), MP3 from lame with ID3v2 and ID3v1 tags, FLAC, OGG (oggenc), WAV, TIFF and a
DNG-like TIFF with a thumbnail IFD (DNGVersion set by exiftool), PSD, a PDF holding a JPEG with
an incremental update, 7z, ZIP, SQLite, PNG, GIF and HTML. They are laid at cluster boundaries as a used card is: between them clusters of
leftovers (random bytes and the first halves of other files), and a few files fragmented (split
in two with clusters between), which are not expected back whole; only kinds with more than one
file are fragmented (and never the MPF photo), so every kind and structure keeps a whole file on
the card.

The manifest (one JSON object a line: type, offset, size, sha256, source) lists the unfragmented
files only, as bench/carve/recall.py reads it.

  make_card.py --out card.img --manifest card.manifest [--photos 4] [--megapixels 2] [--seed 7]
"""
import argparse
import hashlib
import json
import os
import random
import struct
import subprocess
import tempfile

CLUSTER = 32768


def run(*cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def pdf_with_update(jpeg):
    """A one-page PDF showing a JPEG (a DCTDecode image), then an incremental update."""
    objs = [b'<< /Type /Catalog /Pages 2 0 R >>',
            b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
            b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 160 120] /Resources << /XObject << /Im 4 0 R >> >> /Contents 5 0 R >>',
            b'<< /Type /XObject /Subtype /Image /Width 160 /Height 120 /ColorSpace /DeviceRGB /BitsPerComponent 8 '
            b'/Filter /DCTDecode /Length %d >>\nstream\n' % len(jpeg) + jpeg + b'\nendstream',
            b'<< /Length 26 >>\nstream\nq 160 0 0 120 0 0 cm /Im Do Q\nendstream']
    out = bytearray(b'%PDF-1.4\n')
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b'%d 0 obj\n' % i + body + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1)
    out += b''.join(b'%010d 00000 n \n' % o for o in offsets)
    out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, xref)
    info = len(out)
    out += b'6 0 obj\n<< /Title (Card notes, revised) >>\nendobj\n'
    xref2 = len(out)
    out += b'xref\n6 1\n%010d 00000 n \ntrailer\n<< /Size 7 /Root 1 0 R /Info 6 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n' % (
        info, xref, xref2)
    return bytes(out)


def with_mpf(primary, preview):
    """The primary JPEG with an APP2 MPF index (after its APP0/APP1 segments) that lists the
    preview JPEG stored right after the primary's end, as cameras write a large preview."""
    at = 2
    while primary[at] == 0xFF and primary[at + 1] in (0xE0, 0xE1):
        at += 2 + struct.unpack('>H', primary[at + 2:at + 4])[0]
    entries_at = 8 + 2 + 3 * 12 + 4  # TIFF header, entry count, three entries, next-IFD offset
    ifd = struct.pack('<H', 3)
    ifd += struct.pack('<HHI4s', 0xB000, 7, 4, b'0100')
    ifd += struct.pack('<HHII', 0xB001, 4, 1, 2)
    ifd += struct.pack('<HHII', 0xB002, 7, 32, entries_at)
    ifd += struct.pack('<I', 0)
    payload_len = 4 + 8 + len(ifd) + 32
    primary_size = len(primary) + 4 + payload_len
    base = at + 8  # offsets count from the index's TIFF header
    entries = struct.pack('<IIIHH', 0x20030000, primary_size, 0, 0, 0)
    entries += struct.pack('<IIIHH', 0x00010001, len(preview), primary_size - base, 0, 0)
    segment = b'\xFF\xE2' + struct.pack('>H', 2 + payload_len) + b'MPF\0' + b'II*\0' + struct.pack('<I', 8) + ifd + entries
    return primary[:at] + segment + primary[at:] + preview


def make_files(d, rng, photos, megapixels):
    """Makes the files in folder d; returns [(type, path)]."""
    files = []
    w = int((megapixels * 1e6 * 4 / 3) ** 0.5)
    h = w * 3 // 4
    for i in range(photos):
        seed = rng.randrange(1 << 30)
        run('convert', '-seed', str(seed), '-size', f'{w}x{h}', 'plasma:', '-quality', '92', f'p{i}.ppm', cwd=d)
        restart = ['-restart', '1'] if i % 2 == 0 else []
        run('sh', '-c', f'cjpeg -quality 90 {" ".join(restart)} p{i}.ppm > photo{i}.jpg', cwd=d)
        run('convert', f'p{i}.ppm', '-resize', '160x120', f't{i}.jpg', cwd=d)
        run('exiftool', '-q', '-overwrite_original', '-Make=Ravlen', '-Model=Card Cam', f'-ThumbnailImage<=t{i}.jpg',
            f'-DateTimeOriginal=2024:05:0{1 + i % 9} 10:00:00', f'photo{i}.jpg', cwd=d)
        files.append(('jpg', f'photo{i}.jpg'))
        if i % 2 == 1:
            run('sh', '-c', f'jpegtran -progressive -copy all photo{i}.jpg > prog{i}.jpg', cwd=d)
            files.append(('jpg', f'prog{i}.jpg'))
    run('convert', 'p0.ppm', '-resize', '640x480', '-quality', '80', 'preview.jpg', cwd=d)
    with open(os.path.join(d, 'mpf.jpg'), 'wb') as f:
        f.write(with_mpf(open(os.path.join(d, 'photo0.jpg'), 'rb').read(), open(os.path.join(d, 'preview.jpg'), 'rb').read()))
    files.append(('jpg', 'mpf.jpg'))
    run('ffmpeg', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15:duration=3', '-f', 'lavfi', '-i',
        'sine=frequency=440:duration=3', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-shortest', 'clip.mp4', cwd=d)
    run('ffmpeg', '-loglevel', 'error', '-i', 'clip.mp4', '-c', 'copy', '-movflags', '+faststart', 'fast.mp4', cwd=d)
    run('ffmpeg', '-loglevel', 'error', '-i', 'clip.mp4', '-c', 'copy', 'clip.mov', cwd=d)
    files += [('mp4', 'clip.mp4'), ('mp4', 'fast.mp4'), ('mov', 'clip.mov')]
    run('ffmpeg', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=523:duration=6', '-ac', '2', 'tone.wav', cwd=d)
    files.append(('wav', 'tone.wav'))
    run('lame', '--quiet', '-b', '128', '--tt', 'Card Song', '--ta', 'Ravlen', '--add-id3v2', 'tone.wav', 'song.mp3', cwd=d)
    run('flac', '--silent', '-o', 'tone.flac', 'tone.wav', cwd=d)
    run('oggenc', '--quiet', '-o', 'tone.ogg', 'tone.wav', cwd=d)
    files += [('mp3', 'song.mp3'), ('flac', 'tone.flac'), ('ogg', 'tone.ogg')]
    run('convert', '-seed', '5', '-size', '640x480', 'plasma:', 'plain.tiff', cwd=d)
    run('convert', '-seed', '6', '-size', '800x600', 'plasma:', '(', '+clone', '-resize', '160x120', ')', 'TIFF:raw.dng', cwd=d)
    run('exiftool', '-q', '-overwrite_original', '-DNGVersion=1.4.0.0', '-UniqueCameraModel=Card Cam', '-Make=Ravlen',
        'raw.dng', cwd=d)
    run('convert', '-seed', '7', '-size', '400x300', 'plasma:', 'layers.psd', cwd=d)
    run('convert', '-seed', '8', '-size', '300x200', 'plasma:', 'pic.png', cwd=d)
    run('convert', '-seed', '9', '-size', '120x90', 'plasma:', '-colors', '64', 'pic.gif', cwd=d)
    files += [('tif', 'plain.tiff'), ('dng', 'raw.dng'), ('psd', 'layers.psd'), ('png', 'pic.png'), ('gif', 'pic.gif')]
    with open(os.path.join(d, 'doc.pdf'), 'wb') as f:
        f.write(pdf_with_update(open(os.path.join(d, 't0.jpg'), 'rb').read()))
    files.append(('pdf', 'doc.pdf'))
    with open(os.path.join(d, 'page.html'), 'w') as f:
        f.write('<!DOCTYPE html>\n<html><body>' + 'card '.join(str(rng.random()) for _ in range(300)) + '</body></html>\n')
    files.append(('html', 'page.html'))
    run('zip', '-q', 'docs.zip', 'page.html', 'pic.png', cwd=d)
    run('7z', 'a', '-bd', 'docs.7z', 'page.html', 'pic.gif', cwd=d)
    run('sqlite3', 'notes.db', 'create table t(x); ' + ' '.join(f"insert into t values('{rng.random()}');" for _ in range(300)), cwd=d)
    files += [('zip', 'docs.zip'), ('7z', 'docs.7z'), ('db', 'notes.db')]
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    ap.add_argument('--manifest', required=True)
    ap.add_argument('--photos', type=int, default=4)
    ap.add_argument('--megapixels', type=float, default=2)
    ap.add_argument('--seed', type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as d:
        files = make_files(d, rng, args.photos, args.megapixels)
        blobs = [(t, name, open(os.path.join(d, name), 'rb').read()) for t, name in files]
    image = bytearray()
    manifest = []

    def pad_to_cluster():
        image.extend(b'\0' * (-len(image) % CLUSTER))

    def leftovers():
        for _ in range(rng.randrange(0, 3)):
            if rng.random() < 0.5:
                image.extend(rng.randbytes(CLUSTER))
            else:  # the first half of a file that another overwrote
                _, _, other = rng.choice(blobs)
                image.extend(other[:max(1, len(other) // 2)])
            pad_to_cluster()

    kinds = [t for t, _, _ in blobs]
    fragmented = set(rng.sample([i for i, (t, name, _) in enumerate(blobs) if kinds.count(t) > 1 and name != 'mpf.jpg'], 2))
    for i, (kind, name, data) in enumerate(blobs):
        leftovers()
        if i in fragmented and len(data) > 2 * CLUSTER:
            cut = CLUSTER * rng.randrange(1, len(data) // CLUSTER)
            image.extend(data[:cut])
            image.extend(rng.randbytes(CLUSTER))
            image.extend(data[cut:])
        else:
            manifest.append({'type': kind, 'offset': len(image), 'size': len(data),
                             'sha256': hashlib.sha256(data).hexdigest(), 'source': name})
            image.extend(data)
        pad_to_cluster()
    leftovers()
    image.extend(b'\0' * CLUSTER)
    with open(args.out, 'wb') as f:
        f.write(image)
    with open(args.manifest, 'w') as m:
        for entry in manifest:
            m.write(json.dumps(entry) + '\n')
    counts = {}
    for e in manifest:
        counts[e['type']] = counts.get(e['type'], 0) + 1
    print('image %s: %.1f MiB, %d whole files %s, %d fragmented' % (args.out, len(image) / 2**20, len(manifest), counts,
                                                                  len(blobs) - len(manifest)))


if __name__ == '__main__':
    main()
