#!/usr/bin/env bash
# Creates the build folder's private Wine prefix once.
set -euo pipefail
export KYV_BUILD_DIR=${1:?build folder}
. "$(dirname "$0")/wine-env.sh"
if [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/.kyv-ready" ]; then exit 0; fi
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
wineserver -w
# WinHTTP answers "detect automatically" when this value is missing, which would start a
# WPAD lookup: store a direct connection for the prefix's user.
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
  /v DefaultConnectionSettings /t REG_BINARY \
  /d 460000000100000001000000000000000000000000000000000000000000000000000000 /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings' \
  /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1
wineserver -w
touch "$WINEPREFIX/.kyv-ready"
