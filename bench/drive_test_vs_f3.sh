#!/usr/bin/env bash
# The full drive test against Debian's f3 (f3write, then f3read with the page cache dropped in
# between, so both read from the device), on the same folder and the same amount of data:
#   1. a genuine drive: a folder on this machine's own storage (default: build/bench-drive);
#   2. the simulated counterfeit drive: ext4 on a loop device over ravlen_fake_drive, storing a
#      quarter of its claim; both tools run on a fresh filesystem until their verdict;
#   3. the block-device probe against f3probe (which also restores what it overwrites), each on
#      a fresh loop device over the simulated drive: the same counterfeit, then a genuine 1 GiB
#      device.  PROBE_ONLY=1 runs this part alone.
# Usage (as root: drops caches, mounts):  bench/drive_test_vs_f3.sh [SIZE_MIB] [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib="${1:-2048}"
# f3write writes files of 1 GiB and is limited by their count (--end-at = the last file's
# number), so the genuine drive's amount is taken in whole GiB for both tools.
size_gib=$(( (size_mib + 1023) / 1024 ))
if [ $(( size_gib * 1024 )) -ne "$size_mib" ]; then
  echo "drive_test_vs_f3: $size_mib MiB rounded up to $size_gib GiB (f3write writes 1 GiB files)" >&2
  size_mib=$(( size_gib * 1024 ))
fi
folder="${2:-$PWD/build/bench-drive}"
fake_claim_mib="${FAKE_CLAIM_MIB:-4096}"

[ "$(id -u)" -eq 0 ] || { echo "drive_test_vs_f3: run as root (drops caches, mounts)" >&2; exit 2; }
./scripts/install-deps.sh build libs fixtures bench
./scripts/build.sh bench ravlen_drive_test_run ravlen_fake_drive >/dev/null
run="$PWD/build/bin/ravlen_drive_test_run"
fake="$PWD/build/bin/ravlen_fake_drive"

work="$(mktemp -d /tmp/ravlen_bench_XXXXXX)"
loop=""
daemon=""
cleanup() {
  mountpoint -q "$work/fs" && umount "$work/fs"
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  mountpoint -q "$work/fuse" && umount "$work/fuse"
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$work"
  rm -f "$folder"/*.h2w "$folder"/RavlenDriveTest_SAFE_TO_DELETE_*.tmp
  loop=""; daemon=""
}
trap cleanup EXIT

now() { date +%s.%N; }
drop_caches() { sync; echo 1 > /proc/sys/vm/drop_caches; }
field() { jq -r "$1"; }

# f3write, then f3read: prints "<write s> <read s> <f3read summary>".
run_f3() {
  local dir="$1" files="$2" t0 t1 t2 out
  drop_caches
  t0=$(now)
  f3write ${files:+--end-at=$files} "$dir" >"$work/f3write.log" 2>&1 || true
  t1=$(now)
  drop_caches
  f3read "$dir" >"$work/f3read.log" 2>&1 || true
  t2=$(now)
  out=$(grep -E 'Data (OK|LOST)' "$work/f3read.log" | tr -s ' ' | tr '\n' ';')
  echo "$(echo "$t1 - $t0" | bc) $(echo "$t2 - $t1" | bc) ${out:-no summary}"
}

if [ "${PROBE_ONLY:-0}" != 1 ]; then
echo "== genuine drive: $size_mib MiB in $folder"
mkdir -p "$folder"
avail_mib=$(( $(df --output=avail -k "$folder" | tail -1) / 1024 ))
if [ "$avail_mib" -lt $(( size_mib + 1024 )) ]; then
  echo "drive_test_vs_f3: only $avail_mib MiB free under $folder; need $size_mib MiB plus 1 GiB" >&2; exit 1
fi
drop_caches
ours=$("$run" full "$folder" $(( size_mib * 1048576 )))
ours_s=$(echo "$ours" | field .seconds)
echo "full test : $(echo "$ours" | field .result.status)  $ours_s s" \
     "(write $(echo "$ours" | field .result.write_mb_per_sec) MiB/s," \
     "read $(echo "$ours" | field .result.read_mb_per_sec) MiB/s," \
     "overall $(echo "scale=1; $size_mib / $ours_s" | bc) MiB/s)"
read -r w r summary < <(run_f3 "$folder" "$size_gib")
f3_s=$(echo "$w + $r" | bc)
echo "f3        : $f3_s s (f3write $w s, f3read $r s, overall $(echo "scale=1; $size_mib / $f3_s" | bc) MiB/s) $summary"
echo "ratio full test / f3: $(echo "scale=3; $ours_s / $f3_s" | bc)"
rm -f "$folder"/*.h2w
fi

# A fresh simulated drive that claims FAKE_CLAIM_MIB and stores a quarter of it.
# make_fake [CLAIM_MIB REAL_MIB [nofs]]
make_fake() {
  local claim_mib="${1:-$fake_claim_mib}" real_mib="${2:-$(( fake_claim_mib / 4 ))}"
  mkdir -p "$work/fuse" "$work/fs"
  "$fake" -f -s --claimed=$(( claim_mib * 1048576 )) --real=$(( real_mib * 1048576 )) "$work/fuse" \
    >"$work/daemon.log" 2>&1 &
  daemon=$!
  for _ in $(seq 100); do [ -e "$work/fuse/disk" ] && break; sleep 0.1; done
  loop=$(losetup --find --show "$work/fuse/disk")
  [ "${3:-}" = nofs ] && return 0
  mkfs.ext4 -q -F -O ^has_journal -E lazy_itable_init=0 -m 0 "$loop"
  mount -t ext4 "$loop" "$work/fs"
}

# The block-device probe and f3probe on fresh loop devices over the simulated drive.
probe_vs_f3probe() {
  local claim_mib="$1" real_mib="$2" t0 ours ours_s f3 f3_s
  echo "== probe: device claims $claim_mib MiB, stores $real_mib MiB"
  make_fake "$claim_mib" "$real_mib" nofs
  ours=$("$run" probe "$loop")
  ours_s=$(echo "$ours" | field .seconds)
  echo "probe_raw : $(echo "$ours" | field .result.status), estimate $(echo "$ours" | field .result.real_capacity_estimate)" \
       "bytes, restored $(echo "$ours" | field .result.restored), $ours_s s $(echo "$ours" | field '.result.error // empty')"
  cleanup
  mkdir -p "$work"
  make_fake "$claim_mib" "$real_mib" nofs
  t0=$(now)
  f3=$(f3probe "$loop" 2>&1 | grep -E 'Bad news|Good news|Usable size|Announced size|Physical block' | tr -s ' ' | tr '\n' ';' || true)
  f3_s=$(echo "$(now) - $t0" | bc)
  echo "f3probe   : $f3_s s: ${f3:-no summary}"
  echo "ratio probe_raw / f3probe: $(echo "scale=3; $ours_s / $f3_s" | bc)"
  cleanup
  mkdir -p "$work"
}

if [ "${PROBE_ONLY:-0}" = 1 ]; then
  probe_vs_f3probe "$fake_claim_mib" $(( fake_claim_mib / 4 ))
  probe_vs_f3probe 1024 1024
  exit 0
fi

echo "== simulated counterfeit drive: claims $fake_claim_mib MiB, stores $(( fake_claim_mib / 4 )) MiB"
make_fake
t0=$(now)
ours=$("$run" full "$work/fs" $(( fake_claim_mib * 1048576 )))
ours_s=$(echo "$(now) - $t0" | bc)
echo "full test : $(echo "$ours" | field .result.status) after $ours_s s," \
     "$(echo "$ours" | field '.result.verified_bytes / 1048576') MiB written and verified," \
     "estimate $(echo "$ours" | field .result.real_capacity_estimate)"
cleanup
mkdir -p "$work"
# On this fake the wrap often overwrites ext4's own tables, and f3read then finds none of
# f3write's files ("Data OK: 0.00 Byte ... Data LOST: 0.00 Byte"): no verdict at all. Such a
# run is not a time to a verdict; f3 is run again on a fresh fake, up to F3_TRIES times.
f3_tries="${F3_TRIES:-5}"
f3_s=""
for try in $(seq "$f3_tries"); do
  make_fake
  read -r w r summary < <(run_f3 "$work/fs" "")
  cleanup
  mkdir -p "$work"
  if grep -q 'Data OK: 0.00 Byte.*Data LOST: 0.00 Byte' <<<"$summary"; then
    echo "f3        : no verdict after $(echo "$w + $r" | bc) s (try $try: f3read found none of its files) $summary"
    continue
  fi
  f3_s=$(echo "$w + $r" | bc)
  echo "f3        : verdict after $f3_s s (try $try; f3write $w s, f3read $r s) $summary"
  break
done
if [ -n "$f3_s" ]; then
  echo "ratio time to verdict full test / f3: $(echo "scale=3; $ours_s / $f3_s" | bc)"
else
  echo "ratio time to verdict full test / f3: n/a (f3 gave no verdict in $f3_tries tries)"
fi
probe_vs_f3probe "$fake_claim_mib" $(( fake_claim_mib / 4 ))
probe_vs_f3probe 1024 1024
