#!/usr/bin/env bash
# The wizard from end to end on a display: starts the demo server on loopback (packages sent
# at a limited rate, the cabinet answered after a delay so that the loading dialog shows) and,
# in a Wine virtual desktop with its shell on (a taskbar with tray icons and balloons), lets
# kyvdemodriver.exe start KyvInst.exe without " /S" and go through it like a user: page 0's
# list, custom install, one folder picked in the real folder browser, Enter, the offer box
# unticked, the window into the tray and back by a click on its icon, Finish, a click on the
# seeding icon, dialog 132 and its 关 闭. Clicks and keys are real X input (xdotool) where the
# driver asks for them. The screens are saved as BUILD_DIR/demo-visible/run/screens/NN-name.png.
# Checks the exit code (2), the page order, the chosen folder, the declined offer, dialog 132's
# minutes and that every screen has content, then prints the products and reports as the
# silent demo does.
#
#   tools/demo/run-visible-demo.sh BUILD_DIR [SCENARIO.json]
#
# SCENARIO defaults to tools/demo/visible.json (seeding long enough to click the icon).
# DEMO_RATE (bytes a second, default 60000), DEMO_CAB_DELAY (seconds, default 2),
# DEMO_TIMEOUT (seconds, default 300), DEMO_RESET=1 (fresh prefix).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
scenario=${2:-$here/visible.json}
demo="$build/${DEMO_NAME:-demo-visible}"
work="$demo/run"
screens="$work/screens"
export KYV_BUILD_DIR="$build"
export KYV_WINEPREFIX="$demo/wineprefix"
. "$root/tools/wine-env.sh"

exe="$build/bin/KyvInst.exe"
driver="$build/bin/kyvdemodriver.exe"
packages="$build/demo/packages"
for f in "$exe" "$driver" "$packages/KyvGuardSetup.exe"; do
  [ -f "$f" ] || { echo "demo: $f is missing (make build BUILD=$build)" >&2; exit 1; }
done

setting() {
  sed -n "s/^#define $1 \"\(.*\)\"$/\1/p" "$build/generated/KyvSettings.h" | head -1
}
status_host=$(setting KYV_STATUS_SERVER); status_port=$(setting KYV_STATUS_SERVER_PORT)
report_host=$(setting KYV_REPORT_SERVER)
[ -n "$status_port" ] || status_port=80
case "$report_host" in *:*) ;; *) report_host="$report_host:80" ;; esac

if [ "${DEMO_RESET:-1}" = 1 ]; then
  WINEPREFIX="$KYV_WINEPREFIX" wineserver -k 2>/dev/null || true
  rm -rf "$KYV_WINEPREFIX"
fi
if [ ! -f "$KYV_WINEPREFIX/.kyv-ready" ]; then
  echo "demo: creating the Wine prefix $KYV_WINEPREFIX"
  bash "$root/tools/wine-prefix.sh" "$build" || { echo "demo: no Wine prefix" >&2; exit 1; }
fi
# No window manager on the display: Wine draws the caption itself.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
wineserver -w 2>/dev/null || true

exec 9>"${TMPDIR:-/tmp}/kyv-demo-reports.lock"
if ! flock -w "${DEMO_LOCK_WAIT:-900}" 9; then
  echo "demo: another demo run holds the report servers' address; cannot listen on it" >&2
  exit 1
fi

mkdir -p "$work"
rm -rf "$screens"; mkdir -p "$screens"
rm -f "$work/port" "$work/reports.jsonl" "$work/summary.json" "$work/driver.out"
server_args=(--packages "$packages" --work "$work" --ready "$work/port" --log "$work/reports.jsonl"
             --report "$status_host:$status_port" --report "$report_host"
             --rate "${DEMO_RATE:-60000}" --cab-delay "${DEMO_CAB_DELAY:-2}")
[ -n "$scenario" ] && server_args+=(--scenario "$scenario")
python3 "$here/demo_server.py" "${server_args[@]}" 9>&- &
server=$!
cleanup() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
[ -f "$work/port" ] || { echo "demo: the demo server did not start" >&2; exit 1; }
port=$(cat "$work/port")
url="http://127.0.0.1:$port/setup.cab"

echo "demo: running KyvInst.exe /URL:$url in a virtual desktop with its shell on"
wineserver -k 2>/dev/null || true
desktop=KyvDemo
wine reg add "HKCU\\Software\\Wine\\Explorer\\Desktops\\$desktop" /v EnableShell /t REG_DWORD /d 1 /f >/dev/null 2>&1
start=$(date +%s)
timeout "${DEMO_TIMEOUT:-300}" xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  exe=$1 url=$2 driver=$3 screens=$4 work=$5 desktop=$6
  wine explorer "/desktop=$desktop,1024x768" "$driver" "$(winepath -w "$screens")" 240 "$(winepath -w "$exe")" \
    "/URL:$url" >"$work/driver.out" 2>&1 &
  drv=$!
  # Real X input where the driver asks for it ("request click X Y", "request key NAME"); the
  # virtual desktop fills the screen, so its coordinates are the screen'"'"'s.
  done_requests=0
  while :; do
    if [ -f "$work/driver.out" ]; then
      total=$(grep -c "^request " "$work/driver.out")
      while [ "$done_requests" -lt "$total" ]; do
        done_requests=$((done_requests + 1))
        set -- $(grep "^request " "$work/driver.out" | sed -n "${done_requests}p" | tr -d "\r")
        if command -v xdotool >/dev/null; then
          case "$2" in
            click) xdotool mousemove "$3" "$4" click 1 2>/dev/null || true ;;
            key) xdotool key "$3" 2>/dev/null || true ;;
          esac
        fi
      done
      grep -q "^driver exit" "$work/driver.out" && break
    fi
    kill -0 "$drv" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  kill "$drv" 2>/dev/null
  wait "$drv" 2>/dev/null
' _ "$exe" "$url" "$driver" "$screens" "$work" "$desktop" 9>&-
wineserver -w 2>/dev/null || true
took=$(( $(date +%s) - start ))
sleep 0.5
tr -d '\r' <"$work/driver.out" >"$work/driver.txt"
code=$(sed -n 's/^installer exit \(-\{0,1\}[0-9]*\)$/\1/p' "$work/driver.txt" | tail -1)
[ -n "$code" ] || code=-1

fail=0
tr -d '\r' <"$work/driver.out" >"$work/driver.txt"
order=$(sed -n 's/^page //p' "$work/driver.txt" | tr '\n' ' ')
echo "demo: pages seen: $order; input: $(sed -n 's/^input //p' "$work/driver.txt" | tr '\n' ',')"
case "$order" in
  "0 1 2 3 4 "|"0 1 3 4 ") ;;  # the offer page only when something is offered
  *) echo "FAIL: page order '$order', expected '0 1 2 3 4 ' (or '0 1 3 4 ' without an offer)"; fail=1 ;;
esac
[ "$code" = 2 ] || { echo "FAIL: KyvInst.exe exit code $code, expected 2"; fail=1; }
grep -qx 'folder C:\\KyvDemo\\Custom' "$work/driver.txt" ||
  { echo "FAIL: the folder browser's answer did not reach the folder field"; fail=1; }
grep -q '^tray restored 1' "$work/driver.txt" || { echo "FAIL: the tray icon did not bring the window back"; fail=1; }
minutes=$(sed -n 's/^dialog132 minutes //p' "$work/driver.txt")
case "$minutes" in
  [1-9]*) echo "demo: dialog 132 said $minutes minutes" ;;
  *) echo "FAIL: dialog 132 showed no minutes ('$minutes')"; fail=1 ;;
esac
python3 - "$screens" <<'PY' || fail=1
import os, struct, sys, zlib
folder = sys.argv[1]
names = sorted(n for n in os.listdir(folder) if n.endswith(".png"))
bad = 0
for n in names:
    data = open(os.path.join(folder, n), "rb").read()
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IHDR":
            width = struct.unpack(">I", data[pos + 8:pos + 12])[0]
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    raw = zlib.decompress(idat) if idat else b""
    colours = len(set(raw[i:i + 3] for i in range(1, len(raw), 3)))
    ok = width > 0 and colours > 8
    print(f"  {'ok  ' if ok else 'FAIL'} {n}: {width} px wide, {colours} colours")
    bad += not ok
if len(names) < 4:
    print(f"FAIL: only {len(names)} screens")
    bad += 1
sys.exit(1 if bad else 0)
PY
python3 "$here/demo_report.py" "$work" "$code" "$took" 9>&-
# The chosen folder and the answer to the offer, as the installs show them.
offer=$(sed -n 's/^offer //p' "$work/driver.txt" | tail -1)
python3 - "$work/summary.json" "$offer" <<'PY' || fail=1
import json, sys
installed = json.load(open(sys.argv[1], encoding="utf-8"))["installed"]
bad = 0
if installed.get("KyvGuard", "").lower() != "c:\\kyvdemo\\custom":
    print(f"FAIL: KyvGuard installed in {installed.get('KyvGuard')}, expected the chosen C:\\KyvDemo\\Custom")
    bad = 1
if sys.argv[2] == "declined" and "KyvBoost" in installed:
    print("FAIL: the declined offer KyvBoost was installed")
    bad = 1
sys.exit(bad)
PY
# The next run starts from a fresh prefix anyway: a passed run keeps its screens and logs only.
[ "$fail" = 0 ] && bash "$root/tools/drop-prefix.sh" "$KYV_WINEPREFIX" 9>&-
exit $fail
