#!/usr/bin/env python3
"""Builds the carving benchmark image from real files found on this machine.

Files are recognised by their first bytes (not their names), each distinct content is used once,
and they are laid out at 512-byte-aligned offsets with gaps of zeros or random bytes between
them; some small files are pushed across a 1 MiB boundary on purpose. The manifest (one JSON
object per line: type, offset, size, sha256, source) is what recall is measured against.
"""
import argparse
import hashlib
import json
import os
import random

MiB = 1024 * 1024
SECTOR = 512

# Kinds the carver knows, by leading bytes. BMP also needs its reserved fields to be zero.
def kind_of(head):
    if head[:4] == b'RIFF' and head[8:12] == b'WAVE':
        return 'wav'
    if head[:4] == b'RIFF' and head[8:12] == b'AVI ':
        return 'avi'
    if head[4:8] == b'ftyp':
        return 'mp4'
    for kind, magic in (('jpg', b'\xff\xd8\xff'), ('png', b'\x89PNG\r\n\x1a\n'), ('gif', b'GIF89a'), ('gif', b'GIF87a'),
                        ('pdf', b'%PDF-'), ('zip', b'PK\x03\x04'), ('tiff', b'II*\x00'), ('tiff', b'MM\x00*'),
                        ('db', b'SQLite format 3\x00'), ('html', b'<!DOCTYPE html'), ('mp3', b'ID3'), ('ogg', b'OggS'),
                        ('flac', b'fLaC'), ('rtf', b'{\\rtf1'), ('psd', b'8BPS'), ('7z', b'7z\xbc\xaf\x27\x1c'),
                        ('rar', b'Rar!\x1a\x07')):
        if head.startswith(magic):
            return kind
    if head[:2] == b'BM' and head[6:10] == b'\0\0\0\0':
        return 'bmp'
    return None

# How much of each kind goes in at most (bytes); kinds not listed go in whole.
BUDGET = {'zip': 230 * MiB, 'html': 70 * MiB, 'png': 16 * MiB}
LARGEST_FILE = 40 * MiB


def find_files(roots):
    found = {}
    for root in roots:
        for dirpath, _, names in os.walk(root):
            for name in names:
                path = os.path.join(dirpath, name)
                try:
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    size = os.path.getsize(path)
                    if size < 64 or size > LARGEST_FILE:
                        continue
                    with open(path, 'rb') as f:
                        kind = kind_of(f.read(16))
                except OSError:
                    continue
                if kind:
                    found.setdefault(kind, []).append(path)
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    ap.add_argument('--manifest', required=True)
    ap.add_argument('--size-mib', type=int, default=512)
    ap.add_argument('--seed', type=int, default=2024)
    ap.add_argument('--roots', default='/usr,/opt,/var/lib,/etc,/root')
    args = ap.parse_args()
    rng = random.Random(args.seed)
    total = args.size_mib * MiB

    found = find_files(args.roots.split(','))
    chosen, seen = [], set()
    for kind in sorted(found):
        paths = sorted(found[kind])
        rng.shuffle(paths)
        used = 0
        for path in paths:
            with open(path, 'rb') as f:
                data = f.read()
            digest = hashlib.sha256(data).hexdigest()
            if digest in seen or used + len(data) > BUDGET.get(kind, total):
                continue
            seen.add(digest)
            used += len(data)
            chosen.append((kind, path, len(data), digest))
    rng.shuffle(chosen)

    # Gaps share what the files leave free, with room to spare for the boundary pushes.
    free = total - MiB - sum(c[2] for c in chosen)
    mean_gap_sectors = max(1, int(free * 0.9 / max(1, len(chosen)) / SECTOR))

    manifest = []
    with open(args.out, 'wb') as img:
        img.truncate(total)
        pos = MiB  # the first MiB stays zero
        for kind, path, size, digest in chosen:
            gap = rng.choice(['none', 'zeros', 'zeros', 'random', 'random'])
            gap_len = 0 if gap == 'none' else rng.randrange(1, 2 * mean_gap_sectors + 1) * SECTOR
            start = pos + gap_len
            boundary = (start // MiB + 1) * MiB
            if SECTOR < size < 256 * 1024 and boundary - start < 64 * 1024 and rng.random() < 0.5:
                # Across the next 1 MiB boundary (large files cross boundaries anyway).
                start = max(start, boundary - rng.randrange(1, size // SECTOR + 1) * SECTOR)
            start = (start + SECTOR - 1) // SECTOR * SECTOR
            if start + size > total:
                continue
            if gap == 'random' and gap_len:
                img.seek(pos)
                img.write(rng.randbytes(start - pos))
            with open(path, 'rb') as f:
                data = f.read()
            img.seek(start)
            img.write(data)
            manifest.append({'type': kind, 'offset': start, 'size': size, 'sha256': digest, 'source': path})
            pos = start + size
    with open(args.manifest, 'w') as m:
        for entry in manifest:
            m.write(json.dumps(entry) + '\n')
    counts = {}
    for e in manifest:
        counts[e['type']] = counts.get(e['type'], 0) + 1
    print('image %s: %d MiB, %d files %s' % (args.out, args.size_mib, len(manifest), counts))


if __name__ == '__main__':
    main()
