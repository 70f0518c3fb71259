#!/usr/bin/env bash
# KyvInst.exe with a temporary folder on a volume that is too small: a 32 MB tmpfs mapped as
# the Wine drive T: and, for the folder's own volume, the same tmpfs reached as a folder of
# drive Z: (whose root volume is large). Both runs must refuse with exit code 0 and leave no
# process and no file behind; a 160 MB tmpfs must pass the check. Needs root (mount); without
# it the script exits 77 (skipped). It runs in a Wine prefix of its own, so that stopping its
# wineserver touches no other test.
# Usage: tests/onlineinstaller/low-temp-drive.sh <build folder>
set -u
build=$(cd "${1:?build folder}" && pwd)
export KYV_BUILD_DIR=$build
export KYV_WINEPREFIX=$build/wineprefix-lowtemp
[ "$(id -u)" -eq 0 ] || { echo "needs root to mount a tmpfs: skipped"; exit 77; }
bash "$(dirname "$0")/../../tools/wine-prefix.sh" "$build" || exit 1
. "$(dirname "$0")/../../tools/wine-env.sh"
exe=$build/bin/KyvInst.exe
mnt=$(mktemp -d /tmp/kyv-lowtemp.XXXXXX)
drive=$WINEPREFIX/dosdevices/t:
fail=0

cleanup() {
  rm -f "$drive"
  umount "$mnt" 2>/dev/null
  rmdir "$mnt" 2>/dev/null
}
trap cleanup EXIT

run() { # temp-folder expected-code label
  wine cmd /c "set TEMP=$1&& set TMP=$1&& $(winepath -w "$exe") /S" >/dev/null 2>&1
  local rc=$?
  # The prefix's wineserver ends only once no process of the prefix is left.
  wineserver -w
  local left
  left=$(ls -A "$mnt")
  if [ "$rc" != "$2" ]; then echo "FAIL $3: exit code $rc, expected $2"; fail=1; else echo "ok   $3: exit code $rc"; fi
  if [ -n "$left" ]; then echo "FAIL $3: left on the drive: $left"; fail=1; fi
}

mount -t tmpfs -o size=32m tmpfs "$mnt" || { echo "cannot mount a tmpfs here: skipped"; exit 77; }
ln -sfn "$mnt" "$drive"
wineserver -k 2>/dev/null; wineserver -p5
run 'T:\' 0 "32 MB drive T:"
run "$(winepath -w "$mnt")\\" 0 "32 MB tmpfs as a folder of drive Z:"
umount "$mnt"
# Big enough: the check passes and start-up goes on (this build's configuration step then
# has no HTTP download library: exit code -1, shown as 255).
mount -t tmpfs -o size=160m tmpfs "$mnt"
run 'T:\' 255 "160 MB drive T:"
wineserver -k 2>/dev/null
[ "$fail" = 0 ] && bash "$(dirname "$0")/../../tools/drop-prefix.sh" "$KYV_WINEPREFIX"
exit $fail
