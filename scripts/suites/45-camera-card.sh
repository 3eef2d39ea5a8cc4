#!/usr/bin/env bash
# A small camera card made by Debian's tools (bench/carve/make_card.py, fixed seed: EXIF photos
# with thumbnails, restart markers, progressive scans and an MPF preview; MP4 and MOV; MP3, FLAC,
# OGG, WAV; TIFF and DNG-like; PSD, PNG, GIF; a PDF with an incremental update, HTML, ZIP, 7z,
# SQLite; laid with leftovers and fragmented files between them) is deep-scanned by the engine on
# 127.0.0.1:8080 and its carved records are scored for byte-exact recall per kind. Fails when
# fewer than 95 % of the whole files come back, when a kind or the photo with an MPF preview does
# not come back, or when more than 1.5 records are listed per file laid on the card (whole or
# fragmented; the leftovers between them are not counted as files).
set -euo pipefail
cd "$(dirname "$0")/../.."
./scripts/install-deps.sh card

[ -x build/bin/ravlen_engine ] || ./scripts/build.sh release ravlen_engine

dir="$(mktemp -d /tmp/ravlen-camera-card.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
made="$(python3 bench/carve/make_card.py --out "$dir/card.img" --manifest "$dir/card.manifest" --photos 4 --megapixels 2 --seed 7)"
echo "$made"
fragmented="$(sed -n 's/.*, \([0-9]*\) fragmented$/\1/p' <<<"$made")"
flock /tmp/ravlen-port-8080.lock python3 bench/carve/engine_scan.py build/bin/ravlen_engine "$dir/card.img" "$dir/ours.tsv"
python3 bench/carve/recall.py "$dir/card.manifest" ours "$dir/ours.tsv" > "$dir/recall.json"

python3 - "$dir/card.manifest" "$dir/ours.tsv" "$dir/recall.json" "$fragmented" <<'PY'
import json, sys
manifest = [json.loads(line) for line in open(sys.argv[1])]
records = [line.split('\t') for line in open(sys.argv[2])]
recall = json.load(open(sys.argv[3]))
laid = len(manifest) + int(sys.argv[4])  # the files on the card, whole or fragmented
carved = {(int(r[0]), int(r[1])) for r in records}

print(f"{'kind':<6}{'recovered':>11}")
for kind, (got, placed) in sorted(recall.items()):
    print(f"{kind:<6}{'%d/%d' % (got, placed):>11}")
got = sum(v[0] for v in recall.values())
print(f"{'total':<6}{'%d/%d' % (got, len(manifest)):>11}\nrecords listed: {len(records)} for {laid} files on the card")
for e in manifest:
    if (e['offset'], e['size']) not in carved:
        print(f"  not back byte-exact: {e['source']} ({e['type']}, {e['size']} bytes at {e['offset']})")

faults = []
kinds = ['jpg', 'png', 'gif', 'tif', 'dng', 'psd', 'mp3', 'flac', 'ogg', 'wav', 'mp4', 'mov', 'pdf', 'zip', '7z', 'db', 'html']
for kind in kinds:
    if kind not in recall:
        faults.append(f"the card holds no whole {kind} file")
    elif recall[kind][0] == 0:
        faults.append(f"no {kind} file came back")
if not any(e['source'] == 'mpf.jpg' and (e['offset'], e['size']) in carved for e in manifest):
    faults.append("the photo with an MPF preview did not come back whole")
if got < 0.95 * len(manifest):
    faults.append(f"recall {got}/{len(manifest)} is below 95 %")
if len(records) > 1.5 * laid:
    faults.append(f"{len(records)} records listed, more than 1.5 per file on the card")
for fault in faults:
    print("FAIL: " + fault)
sys.exit(1 if faults else 0)
PY
