#!/usr/bin/env bash
# The wizard tests at 144 dpi (LogPixels 144, the program stays DPI-unaware): layouts come
# from the client rectangle and the check boxes from their measured sizes, so every page test
# must pass as at 96 dpi. Runs in a Wine prefix of its own, on the display ctest gives it.
# Usage: tests/onlineinstaller/ui/high-dpi.sh <build folder>
set -u
build=$(cd "${1:?build folder}" && pwd)
export KYV_BUILD_DIR=$build KYV_BINARY_DIR=$build
export KYV_WINEPREFIX=$build/wineprefix-dpi144
bash "$(dirname "$0")/../../../tools/wine-prefix.sh" "$build" || exit 1
. "$(dirname "$0")/../../../tools/wine-env.sh"
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
wine reg add 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
wineserver -w
dir=$build/tests/onlineinstaller/ui/dpi144
mkdir -p "$dir"
cd "$dir" || exit 1
KYV_EXPECT_DPI=144 wine "$build/tests/onlineinstaller/ui/test_onlineinstaller_ui_WizardTest.exe" --gtest_brief=1 --gtest_filter='Wizard.*:WizardFromIni.*:Display.*'
rc=$?
wineserver -w
[ "$rc" = 0 ] && bash "$(dirname "$0")/../../../tools/drop-prefix.sh" "$KYV_WINEPREFIX"
exit $rc
