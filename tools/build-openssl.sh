#!/usr/bin/env bash
# Cross-builds OpenSSL's libcrypto (static, mingw-w64) from Debian's source package into a
# cache outside the source tree. Does nothing when the cache already holds it.
# Usage: build-openssl.sh CACHE_DIR [i686|x86_64]
set -euo pipefail
cache=${1:?cache folder}
arch=${2:-i686}
case "$arch" in
  i686)   target=mingw ;;
  x86_64) target=mingw64 ;;
  *) echo "build-openssl: unknown architecture $arch" >&2; exit 2 ;;
esac
# OpenSSL's Configure puts the cross prefix in front of $CC: a compiler handed down by a
# caller (CMake exports the full path of its own) would become "i686-w64-mingw32-/usr/bin/...".
unset CC CXX CPP AR RANLIB LD CFLAGS CXXFLAGS CPPFLAGS LDFLAGS RC WINDRES MAKEFLAGS MFLAGS
# The cache records how it was configured: a cache of another configuration (such as an older
# one built without its assembler code) is built again.
flavour="asm-1"
if [ -f "$cache/lib/libcrypto.a" ] && [ -f "$cache/include/openssl/rsa.h" ] &&
   [ "$(cat "$cache/FLAVOUR" 2>/dev/null)" = "$flavour" ]; then exit 0; fi

src_list=/etc/apt/sources.list.d/kyv-deb-src.sources
if ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Version:'; then
  # A deb-src twin of every deb entry the machine already has.
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue; [ "$f" = "$src_list" ] && continue
    awk 'BEGIN{RS=""; ORS="\n\n"} /Types:[^\n]*deb/ && /debian/ {sub(/Types:[^\n]*/, "Types: deb-src"); print}' "$f" >> "$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/kyv-deb-src.list || true
  fi
  [ -s "$tmp" ] && cp "$tmp" "$src_list"
  rm -f "$tmp"
  apt-get update -qq
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ok=
for v in $(apt-cache showsrc openssl | awk '/^Version:/{print $2}' | sort -rV | uniq); do
  if apt-get source -qq --only-source "openssl=$v" >/dev/null 2>&1; then ok=$v; break; fi
  rm -rf ./*
done
[ -n "$ok" ] || { echo "build-openssl: no openssl source version could be fetched" >&2; exit 1; }
dir=$(find . -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
cd "$dir"
# Debian's "pic" patch makes the x86 assembler code position-independent the ELF way (through
# the GOT), which a PE/COFF object cannot represent; PE images need none of it. Every other
# Debian patch (the security fixes among them) stays.
if [ -f debian/patches/pic.patch ] && patch -R -p1 --dry-run -s -f < debian/patches/pic.patch >/dev/null 2>&1; then
  patch -R -p1 -s -f < debian/patches/pic.patch
fi
# With its assembler code: SHA-1, which checks every piece, runs about 2.7x as fast as the C code.
# Should a source version's assembler code not build for PE, the C code is built instead (slower,
# the same results).
build() {
  ./Configure "$target" no-shared no-tests no-module "$@" \
    --cross-compile-prefix="$arch-w64-mingw32-" --prefix="$cache" --libdir=lib >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; return 100; }
  make -j"$(nproc)" build_libs >"$work/build.log" 2>&1
}
rc=0
build || rc=$?
if [ "$rc" != 0 ]; then
  [ "$rc" = 100 ] && exit 1
  tail -n 20 "$work/build.log" >&2
  echo "build-openssl: the $arch build with assembler code failed; building the C code" >&2
  make distclean >/dev/null 2>&1 || true
  if ! build no-asm; then
    tail -n 40 "$work/build.log" >&2
    echo "build-openssl: the $arch build of libcrypto failed" >&2
    exit 1
  fi
fi
# Into a fresh folder first, so that an interrupted copy never looks like a finished cache.
stage="$cache.tmp.$$"
rm -rf "$stage"; mkdir -p "$stage/lib" "$stage/include"
cp libcrypto.a "$stage/lib/"
cp -r include/openssl "$stage/include/"
echo "$ok" > "$stage/VERSION"
echo "$flavour" > "$stage/FLAVOUR"
rm -rf "$cache"; mkdir -p "$(dirname "$cache")"; mv "$stage" "$cache"
echo "build-openssl: libcrypto $ok ($arch) in $cache"
