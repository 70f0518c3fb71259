#!/usr/bin/env bash
# The tray icon in the real shell: runs the wizard test that clicks it inside a Wine virtual
# desktop whose shell is on (its taskbar shows tray icons and balloons), on the display ctest
# gives it. Exit 77 (skipped) when the test found no shell icon to click.
# Usage: tests/onlineinstaller/ui/tray-shell.sh <build folder>
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
export KYV_BUILD_DIR=$build
. "$here/../../../tools/wine-env.sh"
desktop=KyvTrayShell$$
dir=$build/tests/onlineinstaller/ui/tray-shell
mkdir -p "$dir"
cd "$dir" || exit 1
rm -f result.xml
# The shell of this one desktop only.
wine reg add "HKCU\\Software\\Wine\\Explorer\\Desktops\\$desktop" /v EnableShell /t REG_DWORD /d 1 /f >/dev/null 2>&1
timeout 240 wine explorer "/desktop=$desktop,1024x768" \
  "$build/tests/onlineinstaller/ui/test_onlineinstaller_ui_WizardTest.exe" --gtest_brief=0 \
  --gtest_filter=Wizard.TrayIconClickedInTheShell --gtest_output=xml:result.xml >output.txt 2>&1 &
explorer=$!
# explorer returns when its desktop closes; the test's own result is the XML it leaves.
for _ in $(seq 2400); do
  [ -s result.xml ] && grep -q "</testsuites>" result.xml && break
  kill -0 "$explorer" 2>/dev/null || break
  sleep 0.1
done
sleep 0.5
kill "$explorer" 2>/dev/null
wait "$explorer" 2>/dev/null
wine reg delete "HKCU\\Software\\Wine\\Explorer\\Desktops\\$desktop" /f >/dev/null 2>&1
cat output.txt
[ -s result.xml ] || { echo "tray-shell: the test left no result"; exit 1; }
grep -o '<testcase [^>]*' result.xml
if grep -q 'result="skipped"' result.xml; then
  grep -o '<skipped message="[^"]*"' result.xml
  exit 77
fi
grep -q 'failures="0"' result.xml && grep -q 'errors="0"' result.xml && ! grep -q '<failure' result.xml
