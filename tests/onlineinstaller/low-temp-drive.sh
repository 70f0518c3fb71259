#!/usr/bin/env bash
# KyvInst.exe with a temporary folder on a volume that is too small: a 32 MB tmpfs mapped as
# the Wine drive T: and, for the folder's own volume, the same tmpfs reached as a folder of
# drive Z: (whose root volume is large). Both runs must refuse with exit code 0 and leave no
# process and no file behind; a 160 MB tmpfs must pass the check. Needs root (mount).
# Usage: tests/onlineinstaller/low-temp-drive.sh <build folder>
set -u
build=$(cd "${1:?build folder}" && pwd)
export KYV_BUILD_DIR=$build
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
  wineserver -w
  local left
  left=$(ls -A "$mnt")
  if [ "$rc" != "$2" ]; then echo "FAIL $3: exit code $rc, expected $2"; fail=1; else echo "ok   $3: exit code $rc"; fi
  if [ -n "$left" ]; then echo "FAIL $3: left on the drive: $left"; fail=1; fi
  if pgrep -f "$(basename "$build").bin.KyvInst\.exe" >/dev/null; then echo "FAIL $3: a KyvInst.exe process is still running"; fail=1; fi
}

mount -t tmpfs -o size=32m tmpfs "$mnt" || { echo "cannot mount a tmpfs here"; exit 2; }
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
exit $fail
