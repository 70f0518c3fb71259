#!/usr/bin/env bash
# Removes a Wine prefix that a test made for itself, once its run passed (a win64 prefix takes
# about 1.3 GB; the test runs keep only their logs). KYV_KEEP_PREFIXES=1 keeps them.
#   drop-prefix.sh PREFIX
set -u
prefix=${1:?prefix}
[ "${KYV_KEEP_PREFIXES:-0}" = 1 ] && exit 0
[ -f "$prefix/system.reg" ] || exit 0   # only ever a Wine prefix
WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
WINEPREFIX="$prefix" wineserver -w 2>/dev/null || true
rm -rf "$prefix"
