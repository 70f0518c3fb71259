#!/usr/bin/env bash
# The silent install from end to end: starts the demo server on loopback, runs KyvInst.exe " /S"
# against it in the demo's own Wine prefix, and prints which products were installed where, the
# reports that arrived and the exit code; exits non-zero when the run did not end as the scenario
# (or, without one, the plain demo: exit code 2, every product installed) expects.
#
#   tools/demo/run-demo.sh BUILD_DIR [SCENARIO.json]
#
# The prefix (BUILD_DIR/demo/wineprefix) is kept between runs, so a second run finds the
# products installed; DEMO_RESET=1 starts from a fresh prefix. DEMO_TIMEOUT bounds the
# installer's run (seconds, default 300). DEMO_NAME (default "demo") names the folder of the
# prefix and the run files, so that the fault runs keep their own.
set -u
# DEMO_VISIBLE=1: the wizard on a display, clicked through (tools/demo/run-visible-demo.sh).
[ "${DEMO_VISIBLE:-0}" = 1 ] && exec bash "$(dirname "$0")/run-visible-demo.sh" "$@"
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
scenario=${2:-}
demo="$build/${DEMO_NAME:-demo}"
work="$demo/run"
export KYV_BUILD_DIR="$build"
export KYV_WINEPREFIX="$demo/wineprefix"
. "$root/tools/wine-env.sh"

exe="$build/bin/KyvInst.exe"
packages="$build/demo/packages"
for f in "$exe" "$packages/KyvGuardSetup.exe"; do
  [ -f "$f" ] || { echo "demo: $f is missing (make build BUILD=$build)" >&2; exit 1; }
done

setting() {  # value of a build setting from the generated header
  sed -n "s/^#define $1 \"\(.*\)\"$/\1/p" "$build/generated/KyvSettings.h" | head -1
}
status_host=$(setting KYV_STATUS_SERVER); status_port=$(setting KYV_STATUS_SERVER_PORT)
report_host=$(setting KYV_REPORT_SERVER)
[ -n "$status_port" ] || status_port=80
case "$report_host" in *:*) ;; *) report_host="$report_host:80" ;; esac

if [ "${DEMO_RESET:-0}" = 1 ]; then
  WINEPREFIX="$KYV_WINEPREFIX" wineserver -k 2>/dev/null || true
  rm -rf "$KYV_WINEPREFIX"
fi
if [ ! -f "$KYV_WINEPREFIX/.kyv-ready" ]; then
  echo "demo: creating the demo Wine prefix $KYV_WINEPREFIX"
  bash "$root/tools/wine-prefix.sh" "$build" || { echo "demo: no Wine prefix" >&2; exit 1; }
fi

# The report servers' address is one per machine: demo runs of every build folder take turns.
exec 9>"${TMPDIR:-/tmp}/kyv-demo-reports.lock"
if ! flock -w "${DEMO_LOCK_WAIT:-900}" 9; then
  echo "demo: another demo run holds the report servers' address; cannot listen on it" >&2
  exit 1
fi

mkdir -p "$work"
rm -f "$work/port" "$work/reports.jsonl" "$work/summary.json"
rm -f "$KYV_WINEPREFIX/drive_c/users/$(id -un)/Temp/KyvDemoSetup.log" 2>/dev/null
server_args=(--packages "$packages" --work "$work" --ready "$work/port" --log "$work/reports.jsonl"
             --report "$status_host:$status_port" --report "$report_host")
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

echo "demo: running KyvInst.exe /S /URL:$url"
wineserver -k 2>/dev/null || true
start=$(date +%s)
timeout "${DEMO_TIMEOUT:-300}" xvfb-run -a -s "-screen 0 1024x768x24" \
  wine "$exe" /S "/URL:$url" >"$work/installer.out" 2>&1 9>&-
code=$?
wineserver -w 2>/dev/null || true
took=$(( $(date +%s) - start ))
sleep 0.5  # the last reports are on their way

python3 "$here/demo_report.py" "$work" "$code" "$took" 9>&-
# Exit 0 only when the run ended as its scenario expects (the plain demo: every product installed).
python3 "$here/demo_expect.py" "$demo" "$scenario" 9>&-
