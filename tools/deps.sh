#!/usr/bin/env bash
# Everything the build needs before CMake runs: Debian's packages, then the cross-built
# libcrypto of the product (i686) and, for the 64-bit test lane, of x86_64.
#   deps.sh [ARCH]      ARCH: auto (default), i686 or x86_64, as for make test
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${KYV_DEPS_CACHE:-/var/cache/kyvinst-deps}
bash "$here/install-deps.sh"
bash "$here/build-openssl.sh" "$cache/openssl" i686
lane=$(bash "$here/test-lane.sh" "${1:-auto}")
if [ "$lane" = x86_64 ]; then
  bash "$here/build-openssl.sh" "$cache/openssl-x86_64" x86_64
fi
