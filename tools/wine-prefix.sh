#!/usr/bin/env bash
# Creates the build folder's private Wine prefix once.
set -euo pipefail
export KYV_BUILD_DIR=${1:?build folder}
. "$(dirname "$0")/wine-env.sh"
# A program that crashes must end, not start Wine's debugger, which can wait on a loaded machine
# for ever. Without a Debugger value Wine still starts winedbg; a Debugger that names no program
# fails to start, and the process ends with its exception.
no_debugger() {
  local key
  for key in 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
             'HKLM\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug'; do
    wine reg add "$key" /v Debugger /d 'kyv-no-debugger.exe %ld %ld' /f >/dev/null 2>&1 || true
  done
  wineserver -w
  touch "$WINEPREFIX/.kyv-nodebugger"
}
if [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/.kyv-ready" ]; then
  [ -f "$WINEPREFIX/.kyv-nodebugger" ] || no_debugger
  exit 0
fi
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
no_debugger
touch "$WINEPREFIX/.kyv-ready"
