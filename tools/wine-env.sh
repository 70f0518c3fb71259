# Sourced: the environment in which the project runs Windows programs under Wine.
# KYV_BUILD_DIR names the build folder whose private prefix is used.
: "${KYV_BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
export WINEPREFIX="${KYV_WINEPREFIX:-$KYV_BUILD_DIR/wineprefix}"
export WINEDEBUG=-all
# A 32-bit build runs in a win32 prefix; the 64-bit test lane's build (its folder holds
# wine-arch.txt, written by CMake) in a win64 prefix of its own.
KYV_WINEARCH=win32
if [ -f "$KYV_BUILD_DIR/wine-arch.txt" ]; then KYV_WINEARCH=$(cat "$KYV_BUILD_DIR/wine-arch.txt"); fi
export WINEARCH=$KYV_WINEARCH
# The users' machines run with the ANSI code page 936.
export LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8
# No Mono or Gecko install prompts, ever.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Negotiate tries Kerberos first: with a local file that turns DNS lookups off it never asks the
# machine's resolver (off this machine) for a KDC.
export KRB5_CONFIG="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/fixtures/squid-auth-krb5.conf"
# Nothing in a test run may reach another host through a proxy variable.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
