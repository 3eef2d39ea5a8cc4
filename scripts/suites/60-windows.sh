#!/usr/bin/env bash
# The Windows build: installs the MinGW-w64 cross compiler and Wine when missing, cross-builds the
# programs (build-windows/bin/ravlen_engine.exe, ravlen_launcher.exe) and the Windows tests, and
# runs the tests under Wine, then starts the engine program itself and asks it for its status.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" != --isolated ]; then
  ./scripts/build-windows.sh
  # As root, the rest runs in a network namespace of its own: the engine program serves port
  # 8080 only, and there no other engine, and no connection of an earlier suite lingering in
  # TIME_WAIT, can hold that port.
  if [ "$(id -u)" -eq 0 ] && unshare -n ip link set lo up 2>/dev/null; then
    exec unshare -n bash "$0" --isolated
  fi
else
  ip link set lo up
fi

# One Wine prefix of the build's own, without the Mono and Gecko installers (nothing here needs
# them). Its server is started persistent, with no pipe of ours attached, before anything runs:
# a server (or a service it starts) that inherited ctest's output pipe would keep ctest waiting.
export WINEPREFIX="$PWD/build-windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$WINE" wineboot --init </dev/null >/dev/null 2>&1
  "$WINESERVER" -w
fi
"$WINESERVER" -p </dev/null >/dev/null 2>&1
engine_pid=""
stop_wine() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null
  "$WINESERVER" -k 2>/dev/null || true
}
trap stop_wine EXIT
"$WINE" wineboot </dev/null >/dev/null 2>&1  # the system's services start here, detached from us

(cd build-windows && ctest --output-on-failure --timeout 300)

# The zip to hand out: both programs, each with the app icon and a manifest that asks for no
# elevation at start (the administrator copy is started on demand), and the page.
python3 - build-windows/ravlen-windows.zip <<'PY'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
for name in ("ravlen_launcher.exe", "ravlen_engine.exe", "app/frontend/index.html", "app/frontend/favicon.ico"):
    assert "Ravlen Recovery/" + name in names, f"the zip lacks {name}"
PY
for exe in ravlen_launcher ravlen_engine; do
  x86_64-w64-mingw32-objdump -h "build-windows/bin/$exe.exe" | grep -q '\.rsrc' || { echo "$exe.exe has no resources" >&2; exit 1; }
  grep -qa 'level="asInvoker"' "build-windows/bin/$exe.exe" || { echo "$exe.exe has no asInvoker manifest" >&2; exit 1; }
done

# The engine program itself, on port 8080. Outside a namespace of its own, a connection closed
# there in the last minute (TIME_WAIT) keeps the port from being bound: wait for it to be free.
for _ in $(seq 1 70); do
  ss -Htln 'sport = :8080' | grep -q . || ss -Htan 'sport = :8080' | grep -q . || break
  sleep 1
done
# The engine takes its access token from RAVLEN_TOKEN; every API request below carries it.
export RAVLEN_TOKEN="suite-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
auth=(-H "Authorization: Bearer $RAVLEN_TOKEN")
rm -f "$WINEPREFIX"/drive_c/users/*/.ravlen_ipc/engine_token
"$WINE" build-windows/bin/ravlen_engine.exe </dev/null >build-windows/engine.log 2>&1 &
engine_pid=$!
ok=""
for _ in $(seq 1 100); do
  if answer=$(curl -fsS --max-time 2 "${auth[@]}" http://127.0.0.1:8080/api/admin-status 2>/dev/null); then ok=1; break; fi
  sleep 0.2
done
[ -n "$ok" ] || { echo "the engine did not answer"; cat build-windows/engine.log; exit 1; }
echo "admin-status: $answer"
ping=$(curl -fsS --max-time 2 "${auth[@]}" http://127.0.0.1:8080/api/ping)
echo "ping: $ping"
[ "$ping" = '{"status": "ok"}' ] || { echo "unexpected ping answer"; exit 1; }
refused=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1:8080/api/ping)
[ "$refused" = 401 ] || { echo "a request without the token got $refused, not 401"; exit 1; }
token_file=$(ls "$WINEPREFIX"/drive_c/users/*/.ravlen_ipc/engine_token 2>/dev/null | head -1)
[ -n "$token_file" ] && [ "$(tr -d '\r\n' <"$token_file")" = "$RAVLEN_TOKEN" ] ||
  { echo "the token file does not hold the engine's token"; exit 1; }
# The page comes from app/ beside the program (here a link to the source tree's).
# Read the whole page before looking into it: grep -q stops at the first match, and under pipefail
# the writer's broken pipe would fail the check.
page=$(curl -fsS --max-time 5 http://127.0.0.1:8080/) || page=""
grep -qi '<html' <<<"$page" || { echo "the page was not served"; exit 1; }
curl -fsS --max-time 2 "${auth[@]}" -X POST http://127.0.0.1:8080/api/shutdown >/dev/null
wait "$engine_pid" || true
engine_pid=""
grep -q "Ravlen Recovery Server running at http://127.0.0.1:8080/?token=$RAVLEN_TOKEN" build-windows/engine.log
echo "Windows suite passed"
