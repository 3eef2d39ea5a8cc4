#!/usr/bin/env bash
# The Debian package as a person gets it, then a raw disk read without root.
#  1. Builds the .deb from the release build, installs it with apt-get, starts the installed
#     launcher the way the menu entry does under Xvfb, and checks the window (class, icon), the
#     page it shows (a heartbeat from it) and the engine through the installed path.
#  2. udisks2: starts a system bus of its own, polkitd, udev and udisksd, makes a user that a
#     polkit rule of this test alone allows to open disks, and a FAT32 image on a loop device. The
#     installed engine, running as that user, deep-scans the loop device through the disk manager
#     and must list the same records as the engine running as root; with the rule denying, the
#     scan must say that access was not granted.
#  3. Removes the package and checks that none of its files remain.
# Needs root (apt-get, loop devices, the daemons); skips part 2 with the reason where this
# machine cannot run the daemons.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "$(id -u)" -ne 0 ]; then echo "package suite: skipped: needs root (apt-get install, loop devices, daemons)"; exit 0; fi
./scripts/install-deps.sh build libs window package

work="$(mktemp -d /tmp/ravlen-package.XXXXXX)"
chmod 755 "$work"
user=ravlen-pkg-test
rule=/etc/polkit-1/rules.d/49-ravlen-package-test.rules
daemons=(); engine_pid=""; loop=""; xvfb_pid=""
cleanup() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null || true
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  rm -f "$rule"
  id "$user" >/dev/null 2>&1 && userdel "$user" 2>/dev/null || true
  dpkg-query -W -f='${Status}' ravlen 2>/dev/null | grep -q 'ok installed' && dpkg --purge ravlen >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package suite: $*" >&2
  for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log:" >&2; tail -n 30 "$log" >&2; }; done
  exit 1
}

# Everything that binds 8080 holds the machine's port lock (not passed on to the daemons).
exec 9>/tmp/ravlen-port-8080.lock
flock 9
wait_port_free() {
  for _ in $(seq 70); do ss -Htan | awk '$4 ~ /:8080$/' | grep -q . || return 0; sleep 1; done
  fail "port 8080 stays busy"
}
# api TOKEN METHOD PATH [BODY]: the answer's body on standard output; fails on a status >= 400.
api() {
  python3 - "$@" <<'PY'
import sys, urllib.request
token, method, path = sys.argv[1:4]
body = sys.argv[4].encode() if len(sys.argv) > 4 else None
req = urllib.request.Request("http://127.0.0.1:8080" + path, data=body, method=method,
                             headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
sys.stdout.buffer.write(urllib.request.urlopen(req, timeout=30).read())
PY
}
wait_engine() {  # TOKEN
  for _ in $(seq 150); do api "$1" GET /api/ping >/dev/null 2>&1 && return 0; sleep 0.2; done
  fail "the engine did not answer on 127.0.0.1:8080"
}
# scan TOKEN DEVICE OUT: a deep scan of DEVICE; its results (JSON) in OUT.
scan() {
  api "$1" POST /api/start-scan "{\"target_path\": \"$2\", \"target_name\": \"loop\", \"mode\": \"deep\"}" >/dev/null
  for _ in $(seq 600); do
    api "$1" GET /api/results >"$3"
    python3 -c 'import json,sys; sys.exit(1 if json.load(open(sys.argv[1]))["is_running"] else 0)' "$3" && return 0
    sleep 0.2
  done
  fail "the scan of $2 did not end"
}
stop_engine() {  # TOKEN
  api "$1" POST /api/shutdown '{}' >/dev/null || true
  for _ in $(seq 50); do kill -0 "$engine_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$engine_pid" 2>/dev/null || true
  engine_pid=""
}

# ---- 1. install, start from the menu entry -----------------------------------------------------
deb="$(./scripts/package.sh | tail -n 1)"
[ -f "$deb" ] || fail "scripts/package.sh made no package"
apt-get install -y -q --no-install-recommends "./$deb" >"$work/apt-install.log" 2>&1 || fail "apt-get install ./$deb failed"
dpkg -L ravlen | sort >"$work/files"
desktop=/usr/share/applications/ravlen.desktop
desktop-file-validate "$desktop" || fail "the desktop entry does not validate"
exec_line="$(sed -n 's/^Exec=//p' "$desktop")"
[ -x "$exec_line" ] || fail "the menu entry starts '$exec_line', which is not an installed program"
[ -f /usr/share/icons/hicolor/256x256/apps/ravlen.png ] && [ -f /usr/share/icons/hicolor/scalable/apps/ravlen.svg ] ||
  fail "the menu entry's icon is not in the icon theme"
[ -f /usr/share/polkit-1/actions/org.ravlen.recovery.policy ] || fail "the polkit action is missing"
if [ -x /usr/lib/ravlen/ravlen ]; then
  # The command line's man page, made from its help texts, with a section per subcommand.
  zcat /usr/share/man/man1/ravlen.1.gz | grep -c '^\.SH COMMANDS' >/dev/null || fail "the ravlen man page is missing or has no COMMANDS"
  [ "$(ravlen --help | head -1)" != "" ] || fail "/usr/bin/ravlen prints no help"
fi

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" 9>&- &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
wait_port_free
token=package-suite-token
DISPLAY=":$(cat "$work/display")" HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
  RAVLEN_TOKEN="$token" $exec_line >"$work/launcher.log" 2>&1 &
engine_pid=$!
win=""
for _ in $(seq 150); do
  win="$(DISPLAY=":$(cat "$work/display")" xdotool search --onlyvisible --name '^Ravlen Recovery & Test Pro$' 2>/dev/null | head -1 || true)"
  [ -n "$win" ] && break
  sleep 0.2
done
[ -n "$win" ] || fail "the installed launcher opened no window"
export DISPLAY=":$(cat "$work/display")"
xprop -id "$win" WM_CLASS | grep -q '"ravlen"' || fail "the window's class is not the desktop entry's ($(xprop -id "$win" WM_CLASS))"
# (grep -c reads all of xprop's long output: a grep -q ending early would fail the pipe.)
xprop -id "$win" _NET_WM_ICON | grep -c 'Icon (128 x 128)' >/dev/null || fail "the window has no 128x128 icon"
[ "$(readlink "/proc/$engine_pid/exe")" = /usr/lib/ravlen/ravlen_launcher ] || fail "the menu entry did not start the installed launcher"
for _ in $(seq 150); do grep -q 'heartbeat-watchdog\] count=[1-9]' "$work/launcher.log" && break; sleep 0.2; done
grep -q 'heartbeat-watchdog\] count=[1-9]' "$work/launcher.log" || fail "the window's page never sent a heartbeat"
wait_engine "$token"
api "$token" GET / | cmp -s - /usr/share/ravlen/app/frontend/index.html || fail "the page served is not the installed one"
api "$token" GET /favicon.ico | cmp -s - /usr/share/ravlen/app/frontend/favicon.ico || fail "/favicon.ico is not the installed icon"
api "$token" GET /api/drives >"$work/drives.json"
# Root may write beside the installed page: the sample image lands there, and goes with the package.
[ -f /usr/share/ravlen/app/sample_recoverable.img ] || fail "the engine made no sample image"
stop_engine "$token"
echo "package suite: installed; the menu entry's launcher showed the installed page (class ravlen, icon), engine answered"

# ---- 2. a raw disk read without root, through udisks2 ------------------------------------------
raw_disk_test() {
  local dbus_daemon polkitd udisksd udevd
  dbus_daemon="$(command -v dbus-daemon || true)"
  polkitd="$(ls /usr/lib/polkit-1/polkitd /usr/libexec/polkitd 2>/dev/null | head -1 || true)"
  udisksd="$(ls /usr/libexec/udisks2/udisksd /usr/lib/udisks2/udisksd 2>/dev/null | head -1 || true)"
  udevd="$(ls /lib/systemd/systemd-udevd /usr/lib/systemd/systemd-udevd 2>/dev/null | head -1 || true)"
  for d in dbus_daemon polkitd udisksd udevd; do
    [ -n "${!d}" ] || { echo "package suite: udisks2 part skipped: $d is not installed"; return 0; }
  done
  [ -e /dev/loop-control ] || { echo "package suite: udisks2 part skipped: no loop devices"; return 0; }

  # A FAT32 volume with a photo and a text, and one file deleted again.
  truncate -s 48M "$work/fat.img"
  mkfs.vfat -F 32 -n RAVLENTEST "$work/fat.img" >/dev/null
  printf 'kept text\n' >"$work/note.txt"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/fat.img" app/frontend/icons/ravlen-256.png ::/photo.png
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/fat.img" app/frontend/icons/ravlen-128.png ::/gone.png
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/fat.img" "$work/note.txt" ::/note.txt
  MTOOLS_SKIP_CHECK=1 mdel -i "$work/fat.img" ::/gone.png
  loop="$(losetup -f --show "$work/fat.img")" || { echo "package suite: udisks2 part skipped: no free loop device"; loop=""; return 0; }

  # The system bus of this test, at an address of its own: nothing of the machine's is touched.
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
  "$dbus_daemon" --system --address="$DBUS_SYSTEM_BUS_ADDRESS" --nofork --nopidfile >"$work/dbus.log" 2>&1 9>&- &
  daemons+=($!)
  for _ in $(seq 50); do [ -S "$work/system_bus_socket" ] && break; sleep 0.1; done
  [ -S "$work/system_bus_socket" ] || { echo "package suite: udisks2 part skipped: dbus-daemon --system did not start: $(tail -1 "$work/dbus.log")"; return 0; }
  chmod 666 "$work/system_bus_socket"
  "$polkitd" --no-debug >"$work/polkitd.log" 2>&1 9>&- &
  daemons+=($!)
  # udisksd learns of devices from udev; start one unless the machine runs its own.
  if ! pgrep -x systemd-udevd >/dev/null; then
    "$udevd" >"$work/udevd.log" 2>&1 9>&- &
    daemons+=($!)
    sleep 1
  fi
  udevadm trigger --action=add --subsystem-match=block >/dev/null 2>&1 || true
  udevadm settle -t 20 >/dev/null 2>&1 || true
  "$udisksd" >"$work/udisksd.log" 2>&1 9>&- &
  daemons+=($!)
  local object="/org/freedesktop/UDisks2/block_devices/$(basename "$loop")" seen=0
  for _ in $(seq 100); do
    busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" introspect org.freedesktop.UDisks2 "$object" >/dev/null 2>&1 && { seen=1; break; }
    sleep 0.2
  done
  if [ "$seen" = 0 ]; then
    echo "package suite: udisks2 part skipped: udisksd did not list $loop (udev: $(tail -1 "$work/udevd.log" 2>/dev/null))"
    return 0
  fi

  id "$user" >/dev/null 2>&1 || useradd --no-create-home --shell /usr/sbin/nologin "$user"
  install -d -o "$user" -m 700 "$work/user-home"
  runuser -u "$user" -- test -r "$loop" && fail "$user may read $loop by itself: the test would prove nothing"
  allow() {  # YES or NO
    cat >"$rule" <<EOF
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.freedesktop.udisks2.open-device") == 0 && subject.user == "$user") return polkit.Result.$1;
});
EOF
    sleep 3  # polkitd reloads its rules when the folder changes
  }

  # The reference: the installed engine as root.
  wait_port_free
  HOME="$work/root-home" RAVLEN_TOKEN="$token" /usr/bin/ravlen_engine >"$work/root-engine.log" 2>&1 &
  engine_pid=$!
  wait_engine "$token"
  scan "$token" "$loop" "$work/root.json"
  stop_engine "$token"

  # The same scan by the user, through udisks2.
  allow YES
  wait_port_free
  setpriv --reuid="$user" --regid="$user" --init-groups env HOME="$work/user-home" RAVLEN_TOKEN="$token" \
    DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" /usr/bin/ravlen_engine >"$work/user-engine.log" 2>&1 &
  engine_pid=$!
  wait_engine "$token"
  scan "$token" "$loop" "$work/user.json"
  python3 - "$work/root.json" "$work/user.json" <<'PY' || fail "the user's scan through udisks2 differs from root's"
import json, sys
root, user = (json.load(open(p))["files"] for p in sys.argv[1:])
names = sorted(f.get("filename", "") for f in root)
assert len(root) >= 3 and any("photo" in n.lower() for n in names), f"root's scan found too little: {names}"
assert user == root, f"root found {len(root)} records, the user {len(user)}"
PY
  grep -q '^\[!\]' "$work/user-engine.log" && fail "the user's scan reported a problem"

  # Denied: the scan ends with the plain message, and nothing is listed.
  allow NO
  scan "$token" "$loop" "$work/denied.json"
  stop_engine "$token"
  grep -q "Access to $loop wasn't granted" "$work/user-engine.log" || fail "a denied scan did not say that access was not granted"
  python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))["files"] == [] else 1)' "$work/denied.json" ||
    fail "a denied scan listed records"
  [ "$(stat -c %U "$work/user-home/.ravlen_ipc")" = "$user" ] || fail "the user's state folder is not the user's"
  echo "package suite: $user deep-scanned $loop through udisks2: $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["files"]))' "$work/user.json") records, as root's; denied: the plain message"
}
raw_disk_test

# ---- 3. removal leaves nothing of the package ---------------------------------------------------
apt-get remove -y -q ravlen >"$work/apt-remove.log" 2>&1 || fail "apt-get remove ravlen failed"
left=""
while read -r path; do
  [ "$path" = "/." ] && continue
  if [ -e "$path" ] || [ -L "$path" ]; then
    # Folders the system shares (/usr/share/applications, the icon theme's) may stay.
    if [ -d "$path" ] && [ ! -L "$path" ] && [[ "$path" != *ravlen* ]]; then continue; fi
    left="$left $path"
  fi
done <"$work/files"
[ -z "$left" ] || fail "removal left:$left"
[ ! -e /usr/share/ravlen ] || fail "removal left /usr/share/ravlen ($(ls -A /usr/share/ravlen))"
echo "package suite: removed; none of its files remain"
