#!/usr/bin/env python3
"""Byte-exact recall per file type.

  recall.py MANIFEST ours RECORDS_TSV     our records: (byte_offset, size) equal to a placed file's
  recall.py MANIFEST files OUTPUT_DIR      a peer's output files: same SHA-256 as a placed file

Prints one JSON object: {type: [recovered, placed]}.
"""
import hashlib
import json
import os
import sys


def main():
    manifest = [json.loads(line) for line in open(sys.argv[1])]
    how, where = sys.argv[2], sys.argv[3]
    found = set()
    if how == 'ours':
        carved = set()
        for line in open(where):
            offset, size = line.split('\t')[:2]
            carved.add((int(offset), int(size)))
        found = {e['sha256'] for e in manifest if (e['offset'], e['size']) in carved}
    else:
        wanted = {e['sha256'] for e in manifest}
        sizes = {e['size'] for e in manifest}
        for dirpath, _, names in os.walk(where):
            for name in names:
                path = os.path.join(dirpath, name)
                if os.path.getsize(path) not in sizes:
                    continue
                h = hashlib.sha256()
                with open(path, 'rb') as f:
                    for block in iter(lambda: f.read(1 << 20), b''):
                        h.update(block)
                if h.hexdigest() in wanted:
                    found.add(h.hexdigest())
    result = {}
    for e in manifest:
        got, placed = result.get(e['type'], [0, 0])
        result[e['type']] = [got + (e['sha256'] in found), placed + 1]
    print(json.dumps(result, sort_keys=True))


if __name__ == '__main__':
    main()
