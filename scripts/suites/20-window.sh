#!/usr/bin/env bash
# Opens the launcher under Xvfb and checks its window: title, size, minimum size, the page from
# the engine on screen (a screenshot that is not blank, and the page's heartbeat reaching the
# engine), then closes it the way a window manager does and expects exit status 0.
set -euo pipefail
cd "$(dirname "$0")/../.."
for tool in Xvfb xdotool xprop import identify python3; do
  command -v "$tool" >/dev/null || { echo "window suite: $tool missing (scripts/install-deps.sh window)" >&2; exit 1; }
done
[ -x build/bin/ravlen_launcher ] || ./scripts/build.sh release ravlen_launcher

work="$(mktemp -d /tmp/ravlen-window.XXXXXX)"
xvfb_pid=""; launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "window suite: $*" >&2; echo "--- launcher output:" >&2; cat "$work/launcher.log" >&2 || true; exit 1; }

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

port_busy=0
(exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && port_busy=1
# A connection of an earlier engine on 8080 closed in the last minute (TIME_WAIT) keeps the port
# from being bound, and the window would attach to nothing: wait for it to be free.
if [ "$port_busy" = 0 ]; then
  for _ in $(seq 70); do ss -Htan | awk '$4 ~ /:8080$/' | grep -q . || break; sleep 1; done
fi
# WebKit keeps caches under the home folder: give it a throw-away one.
HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
  build/bin/ravlen_launcher >"$work/launcher.log" 2>&1 &
launcher_pid=$!

win=""
for _ in $(seq 150); do
  win="$(xdotool search --name '^Ravlen Recovery & Test Pro$' 2>/dev/null | head -1 || true)"
  [ -n "$win" ] && break
  sleep 0.2
done
[ -n "$win" ] || fail "no window titled 'Ravlen Recovery & Test Pro'"
geometry="$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')"
[ "$geometry" = "1400x900" ] || fail "window is $geometry, not 1400x900"
xprop -id "$win" WM_NORMAL_HINTS | grep -q 'minimum size: 1000 by 700' || fail "minimum size is not 1000 by 700"

# The page sends a heartbeat as soon as it runs; the watchdog's first line (10 s) counts it.
# Where another engine already holds the port (a developer's), the window attaches to it instead.
attached() { [ "$port_busy" = 1 ] || grep -q 'Another Ravlen backend' "$work/launcher.log"; }
for _ in $(seq 150); do
  grep -q 'heartbeat-watchdog\] count=[1-9]' "$work/launcher.log" && break
  attached && break
  sleep 0.2
done
if attached; then
  echo "window suite: port 8080 was taken by another engine; the window attached to it"
else
  # The heartbeat needs the access token: the window opened the page through its link.
  grep -q 'heartbeat-watchdog\] count=[1-9]' "$work/launcher.log" || fail "the page never sent a heartbeat"
  token_file="$work/home/.ravlen_ipc/engine_token"
  [ "$(stat -c %a "$token_file" 2>/dev/null)" = 600 ] || fail "the token file is missing or not mode 600"
  grep -q "running at http://127.0.0.1:8080/?token=$(cat "$token_file")\$" "$work/launcher.log" ||
    fail "the engine did not print the page's link with the token of its token file"
fi

# A loaded machine may take a while to paint: look again for up to 30 s before calling it blank.
blank=1
for _ in $(seq 30); do
  import -window "$win" "$work/shot.png"
  read -r colours spread < <(identify -format '%k %[fx:standard_deviation]\n' "$work/shot.png")
  if python3 -c "import sys; sys.exit(0 if int('$colours') > 8 and float('$spread') > 0.02 else 1)"; then blank=0; break; fi
  sleep 1
done
[ "$blank" = 0 ] || fail "the screenshot looks blank ($colours colours, deviation $spread)"
if [ -n "${RAVLEN_ARTIFACTS:-}" ]; then mkdir -p "$RAVLEN_ARTIFACTS"; cp "$work/shot.png" "$RAVLEN_ARTIFACTS/window.png"; fi

# Close it as a window manager would: WM_DELETE_WINDOW.
python3 - "$win" <<'PY'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
d = x.XOpenDisplay(None)
protocols = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
delete = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
ev = ClientMessage(type=33, send_event=1, display=d, window=int(sys.argv[1]), message_type=protocols, format=32)
ev.data[0] = delete
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
x.XSendEvent(d, int(sys.argv[1]), 0, 0, ctypes.byref(ev))
x.XFlush(d)
x.XCloseDisplay(d)
PY
status=""
for _ in $(seq 50); do
  if ! kill -0 "$launcher_pid" 2>/dev/null; then wait "$launcher_pid" && status=0 || status=$?; break; fi
  sleep 0.1
done
launcher_pid_done="$launcher_pid"; launcher_pid=""
[ -n "$status" ] || { kill "$launcher_pid_done"; fail "the launcher did not end when its window was closed"; }
[ "$status" = 0 ] || fail "the launcher ended with status $status after the window closed"
echo "window suite: title, 1400x900 (min 1000x700), page shown ($colours colours), closed with status 0"
