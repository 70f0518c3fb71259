#!/usr/bin/env bash
# Cross-builds OpenSSL's libcrypto (static, i686 mingw) from Debian's source package into a
# cache outside the source tree. Does nothing when the cache already holds it.
# Usage: build-openssl.sh CACHE_DIR
set -euo pipefail
cache=${1:?cache folder}
if [ -f "$cache/lib/libcrypto.a" ] && [ -f "$cache/include/openssl/rsa.h" ]; then exit 0; fi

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
./Configure mingw no-shared no-asm no-tests no-module \
  --cross-compile-prefix=i686-w64-mingw32- --prefix="$cache" --libdir=lib >/dev/null
make -j"$(nproc)" build_libs >/dev/null
mkdir -p "$cache/lib" "$cache/include"
cp libcrypto.a "$cache/lib/"
cp -r include/openssl "$cache/include/"
echo "$ok" > "$cache/VERSION"
echo "build-openssl: libcrypto $ok in $cache"
