#!/usr/bin/env bash
# Carving benchmark: the raw scan pipeline in deep mode against `cat`, photorec, foremost and
# scalpel on one ~512 MiB image of real files (bench/carve/make_image.py), or with CARVE_IMAGE=card
# on a camera-card image made by Debian's tools (bench/carve/make_card.py; CARD_PHOTOS and
# CARD_MEGAPIXELS size it), warm in the page cache.
# Prints MiB/s (median of ROUNDS), the ratio of each to ours, byte-exact recall per file type and
# peak memory, the number of files each lists or writes, and writes the figures to
# artifacts/bench/carve.json (carve-card.json for the card).
#
# Usage: bench/carve/run.sh [ROUNDS]       (default 3; the image is made once, build/bench/carve.img)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROUNDS="${1:-3}"
KIND="${CARVE_IMAGE:-corpus}"
./scripts/install-deps.sh build libs bench
[ "$KIND" = card ] && ./scripts/install-deps.sh card
./scripts/build.sh bench ravlen_carve_bench >/dev/null

mkdir -p build/bench artifacts/bench
if [ "$KIND" = card ]; then
  IMG=build/bench/card.img
  MANIFEST=build/bench/card.manifest
  RESULT=artifacts/bench/carve-card.json
  if [ ! -f "$IMG" ] || [ ! -f "$MANIFEST" ]; then
    python3 bench/carve/make_card.py --out "$IMG" --manifest "$MANIFEST" --photos "${CARD_PHOTOS:-20}" \
      --megapixels "${CARD_MEGAPIXELS:-12}"
  fi
else
  IMG=build/bench/carve.img
  MANIFEST=build/bench/carve.manifest
  RESULT=artifacts/bench/carve.json
  if [ ! -f "$IMG" ] || [ ! -f "$MANIFEST" ]; then
    python3 bench/carve/make_image.py --out "$IMG" --manifest "$MANIFEST"
  fi
fi
IMG_ABS="$(realpath "$IMG")"
MIB=$(( $(stat -c %s "$IMG") / 1048576 ))

# Peers write every carved file; give them a RAM-backed folder where there is one.
OUT_BASE="$(mktemp -d "${BENCH_OUT:-/dev/shm}/ravlen-carve-bench.XXXXXX" 2>/dev/null || mktemp -d)"
trap 'rm -rf "$OUT_BASE"' EXIT

# scalpel carves nothing until rules are enabled: take the installed rules for the kinds in the image.
SCALPEL_CONF="$OUT_BASE/scalpel.conf"
sed -E 's/^#[[:space:]]*((gif|jpg|png|bmp|tif|htm|pdf|wav|zip)[[:space:]])/\1/' /etc/scalpel/scalpel.conf > "$SCALPEL_CONF"

# One timed run: prints "wall_seconds cpu_seconds peak_kib" (CPU: user + system, which holds
# when other work shares the machine).
timed() {
  local t="$OUT_BASE/time.txt"
  /usr/bin/time -f '%e %U %S %M' -o "$t" "$@" >/dev/null 2>&1 || true
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$t"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

declare -A SECONDS_OF CPU_OF PEAK_OF RECALL_OF
run_tool() {  # name, then a command that may use $OUT
  local name="$1"; shift
  local times=() cpus=() peaks=()
  for ((i = 0; i < ROUNDS; i++)); do
    OUT="$OUT_BASE/$name"
    rm -rf "$OUT"
    cat "$IMG" > /dev/null
    read -r s c m < <(timed "$@")
    times+=("$s"); cpus+=("$c"); peaks+=("$m")
  done
  SECONDS_OF[$name]=$(printf '%s\n' "${times[@]}" | median)
  CPU_OF[$name]=$(printf '%s\n' "${cpus[@]}" | median)
  PEAK_OF[$name]=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
}

cat "$IMG" > /dev/null
run_tool cat cat "$IMG"
run_tool ravlen build/bin/ravlen_carve_bench "$IMG" "$OUT_BASE/ravlen.tsv"
RECALL_OF[ravlen]=$(python3 bench/carve/recall.py "$MANIFEST" ours "$OUT_BASE/ravlen.tsv")
# The stage figures of one more run (the carve stage's own wall and CPU time).
build/bin/ravlen_carve_bench "$IMG" "$OUT_BASE/ravlen.tsv" > "$OUT_BASE/ravlen.txt"

OUT="$OUT_BASE/photorec"
run_tool photorec sh -c "mkdir -p '$OUT_BASE/photorec' && cd '$OUT_BASE' && exec photorec /d '$OUT_BASE/photorec/out' /cmd '$IMG_ABS' partition_none,options,paranoid,fileopt,everything,enable,search"
RECALL_OF[photorec]=$(python3 bench/carve/recall.py "$MANIFEST" files "$OUT_BASE/photorec")
run_tool foremost sh -c "exec foremost -Q -t all -i '$IMG_ABS' -o '$OUT_BASE/foremost'"
RECALL_OF[foremost]=$(python3 bench/carve/recall.py "$MANIFEST" files "$OUT_BASE/foremost")
run_tool scalpel sh -c "exec scalpel -c '$SCALPEL_CONF' -o '$OUT_BASE/scalpel' '$IMG_ABS'"
RECALL_OF[scalpel]=$(python3 bench/carve/recall.py "$MANIFEST" files "$OUT_BASE/scalpel")

# Files listed: our records, and the files each peer wrote (its own reports left out).
listed() { find "$1" -type f ! -name report.xml ! -name audit.txt ! -name 'scalpel.conf' ! -name '*.log' 2>/dev/null | wc -l; }
LISTED="{\"ravlen\": $(wc -l < "$OUT_BASE/ravlen.tsv"), \"photorec\": $(listed "$OUT_BASE/photorec"), \"foremost\": $(listed "$OUT_BASE/foremost"), \"scalpel\": $(listed "$OUT_BASE/scalpel")}"
PLACED=$(wc -l < "$MANIFEST")

python3 - "$MIB" "$ROUNDS" "$OUT_BASE/ravlen.txt" "$RESULT" "$LISTED" "$PLACED" <<PY
import json, sys
mib, rounds, stage_file, result = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
listed, placed = json.loads(sys.argv[5]), int(sys.argv[6])
secs = {"cat": ${SECONDS_OF[cat]}, "ravlen": ${SECONDS_OF[ravlen]}, "photorec": ${SECONDS_OF[photorec]},
        "foremost": ${SECONDS_OF[foremost]}, "scalpel": ${SECONDS_OF[scalpel]}}
cpu = {"cat": ${CPU_OF[cat]}, "ravlen": ${CPU_OF[ravlen]}, "photorec": ${CPU_OF[photorec]},
       "foremost": ${CPU_OF[foremost]}, "scalpel": ${CPU_OF[scalpel]}}
peak = {"cat": ${PEAK_OF[cat]}, "ravlen": ${PEAK_OF[ravlen]}, "photorec": ${PEAK_OF[photorec]},
        "foremost": ${PEAK_OF[foremost]}, "scalpel": ${PEAK_OF[scalpel]}}
recall = {"ravlen": ${RECALL_OF[ravlen]}, "photorec": ${RECALL_OF[photorec]},
          "foremost": ${RECALL_OF[foremost]}, "scalpel": ${RECALL_OF[scalpel]}}
stage = dict(line.split() for line in open(stage_file))
out = {"image_mib": mib, "rounds": rounds, "seconds": secs, "cpu_seconds": cpu, "mib_per_s": {}, "mib_per_cpu_s": {},
       "ours_vs": {}, "ours_vs_per_cpu_s": {}, "peak_mib": {},
       "recall": recall, "listed": listed, "whole_files_placed": placed, "ravlen_stage": {k: float(v) for k, v in stage.items()}}
print(f"image: {mib} MiB, warm in the page cache; median of {rounds} runs\n")
print(f"{'tool':<10}{'wall s':>8}{'MiB/s':>8}{'ours/tool':>10}{'CPU s':>8}{'MiB/CPU-s':>10}{'ours/tool':>10}{'peak MiB':>10}")
def rate(size, s):
    return size / s if s > 0 else float('inf')
for tool, s in secs.items():
    r, rc = rate(mib, s), rate(mib, cpu[tool])
    ratio, ratio_cpu = rate(mib, secs["ravlen"]) / r, rate(mib, cpu["ravlen"]) / rc
    out["mib_per_s"][tool], out["mib_per_cpu_s"][tool] = round(r, 1), round(rc, 1)
    out["ours_vs"][tool], out["ours_vs_per_cpu_s"][tool] = round(ratio, 3), round(ratio_cpu, 3)
    out["peak_mib"][tool] = round(peak[tool] / 1024, 1)
    print(f"{tool:<10}{s:>8.2f}{r:>8.0f}{ratio:>10.2f}{cpu[tool]:>8.2f}{rc:>10.0f}{ratio_cpu:>10.2f}{peak[tool] / 1024:>10.1f}")
cs = float(stage["carve_cpu"])
print(f"\nravlen carve stage: {mib / float(stage['carve_wall']):.0f} MiB/s wall, {mib / cs:.0f} MiB/s per CPU second, "
      f"{stage['records']} records")
types = sorted({t for r in recall.values() for t in r})
print(f"\nbyte-exact recall (files recovered / placed)\n{'type':<7}" + "".join(f"{t:>11}" for t in recall))
for t in types:
    print(f"{t:<7}" + "".join(f"{'%d/%d' % tuple(recall[tool].get(t, [0, 0])):>11}" for tool in recall))
print(f"{'total':<7}" + "".join(f"{'%d/%d' % (sum(v[0] for v in recall[tool].values()), placed):>11}" for tool in recall))
print(f"{'listed':<7}" + "".join(f"{listed[tool]:>11}" for tool in recall))
json.dump(out, open(result, "w"), indent=1)
print("\nwritten: " + result)
PY
