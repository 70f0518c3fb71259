#!/usr/bin/env bash
# Installs what the cross-build and the Wine test run need, only when it is missing.
set -euo pipefail

need_root() { if [ "$(id -u)" -ne 0 ]; then echo "install-deps: run as root (or install: $*)" >&2; exit 1; fi; }

pkgs=(cmake ninja-build make python3 g++-mingw-w64-i686-posix binutils-mingw-w64-i686
      mingw-w64-i686-dev libz-mingw-w64-dev googletest xvfb xauth locales
      wine wine32:i386 dpkg-dev gcab nginx-light fonts-wqy-zenhei perl curl
      libssl-dev osslsigncode g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      mingw-w64-x86-64-dev wine64 clang libclang-rt-14-dev zlib1g-dev
      xdotool
      miniupnpd-nftables nftables miniupnpc iproute2 stun-server
      tinyproxy microsocks dante-server openssh-server openssh-client squid winbind)
# miniupnpd-nftables is the gateway's nftables build alone: the "miniupnpd" package around it
# adds a service and debconf questions, neither of which the tests want; the UPnP test starts
# its own gateway inside network namespaces (tools/upnp/).
# The proxies (tinyproxy, microsocks, danted, sshd with ssh -D, squid) run only as the tests'
# own foreground servers on 127.0.0.1; their system services never start (see below).
# winbind carries ntlm_auth, through which Wine's NTLM and Negotiate work; no winbindd has to
# run, and its service never starts (see below).

missing=()
for p in "${pkgs[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$st" in *"install ok installed"*) ;; *) missing+=("$p") ;; esac
done

if [ ${#missing[@]} -gt 0 ]; then
  need_root "${missing[@]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  # The lock time-out covers dpkg's lock, not the package lists' one, which another apt-get (a
  # second install beside this one) may hold for a while: the update is tried again, bounded.
  for try in $(seq 30); do
    apt-get update -qq -o DPkg::Lock::Timeout=600 && break
    [ "$try" -lt 30 ] || exit 100
    sleep 5
  done
  # Packages such as nginx-light would start their system service (on port 80) when
  # installed; the tests start their own servers, so no service starts during this install.
  policy=/usr/sbin/policy-rc.d
  made_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod +x "$policy" && made_policy=1
  fi
  rc=0
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null || rc=$?
  [ -n "$made_policy" ] && rm -f "$policy"
  [ "$rc" -eq 0 ] || exit "$rc"
fi

# The users' machines run with the ANSI code page 936: the tests need the zh_CN.UTF-8 locale.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
  need_root locales
  sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi
