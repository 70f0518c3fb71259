#!/usr/bin/env bash
# Runs one command in a network namespace of its own (only lo, up), with a Wine prefix of its
# own whose wineserver starts inside that namespace, and a display of its own. The build's
# loopback servers (the tracker and its agent on 127.0.0.1:80, STUN on 127.0.0.1 and 127.0.0.2
# port 3478) are then private to the run: parallel runs cannot collide on those ports, and
# nothing the run sends can leave the machine.
#   netns-run.sh <build folder> <command> [args...]
# The command runs from the current folder with KYV_BUILD_DIR, WINEPREFIX (the run's prefix) and
# the rest of tools/wine-env.sh's environment, and KYV_NETNS=1; `wine prog.exe` works inside
# it, as do native fixture servers started by the command. The prefix is dropped when the
# command passed (KYV_KEEP_PREFIXES=1 keeps it). Each run's prefix is a copy of one template
# prefix of the build folder, made once (a new prefix takes 40-50 s here, a copy about 5). Exits with the command's code, or 77 with the
# reason when no namespace can be made here (ctest's SKIP_RETURN_CODE).
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
shift
[ $# -gt 0 ] || { echo "netns-run: no command" >&2; exit 2; }

if [ -z "${KYV_NETNS_INSIDE:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "skipped: no network namespace can be made here (unshare -n refused)"
    exit 77
  fi
  template=$build/wineprefix-netns-template
  (
    flock 9
    if [ ! -f "$template/.kyv-ready" ] || [ ! -f "$template/.kyv-nodebugger" ]; then
      rm -rf "$template"
      KYV_BUILD_DIR=$build KYV_WINEPREFIX=$template bash "$here/wine-prefix.sh" "$build" >/dev/null 2>&1 &&
        WINEPREFIX=$template wineserver -k 2>/dev/null
      WINEPREFIX=$template wineserver -w 2>/dev/null
    fi
  ) 9>"$build/.netns-template.lock"
  [ -f "$template/.kyv-ready" ] || { echo "netns-run: the template prefix could not be made" >&2; exit 1; }
  prefix=$(mktemp -d "$build/wineprefix-netns.XXXXXX")
  cp -a "$template/." "$prefix/" || { echo "netns-run: the prefix could not be copied" >&2; rm -rf "$prefix"; exit 1; }
  rc=0
  KYV_NETNS_INSIDE=1 KYV_NETNS_PREFIX="$prefix" unshare -n -- bash "$0" "$build" "$@" || rc=$?
  if [ "$rc" = 0 ]; then
    bash "$here/drop-prefix.sh" "$prefix"
    rm -rf "$prefix" 2>/dev/null
  fi
  exit "$rc"
fi

# Inside the namespace.
ip link set lo up || { echo "netns-run: lo cannot be brought up" >&2; exit 1; }
export KYV_BUILD_DIR=$build KYV_WINEPREFIX=$KYV_NETNS_PREFIX KYV_NETNS=1
unset KYV_NETNS_INSIDE KYV_NETNS_PREFIX
. "$here/wine-env.sh"
# xvfb-run inside: X's abstract sockets belong to the network namespace. The prefix's Wine
# processes end before the display does.
exec xvfb-run -a -s "-screen 0 1024x768x24" bash -c \
  '"$@"; rc=$?; wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; exit $rc' netns-run "$@"
