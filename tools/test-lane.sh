#!/usr/bin/env bash
# Prints the test lane for ARCH (auto, i686 or x86_64): "i686" where this machine executes
# 32-bit code, "x86_64" where the kernel refuses i386 programs (32-bit Wine cannot start there).
# The product is the i686 build in both lanes; the x86_64 lane builds and runs the suite as
# 64-bit Windows programs under 64-bit Wine.
set -u
case "${1:-auto}" in
  i686|x86_64) echo "$1"; exit 0 ;;
  auto|"") ;;
  *) echo "test-lane: ARCH is auto, i686 or x86_64, not '$1'" >&2; exit 2 ;;
esac
# The 32-bit loader comes with wine32's libc6:i386; where it cannot run, no i386 program can.
if [ -x /lib/ld-linux.so.2 ] && /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  echo i686
else
  echo x86_64
fi
