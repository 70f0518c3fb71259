#!/usr/bin/env bash
# A real UPnP gateway (miniupnpd, nftables build) in a pair of network namespaces of this run,
# linked only to each other: "igd" holds the gateway (LAN veth 192.168.77.1/24, a WAN link of
# its own with no way out) and "cli" the client (veth 192.168.77.2/24, multicast routed onto
# it). SSDP multicast never leaves these two namespaces. The names get a per-run suffix so that
# parallel runs cannot collide; DIR keeps them, the configuration, the logs and the pid file.
#   igd-netns.sh up DIR     makes the namespaces, loads the nft table, starts miniupnpd
#   igd-netns.sh down DIR   stops miniupnpd and removes the namespaces (also after a failed up)
#   igd-netns.sh check      exit 0 when namespaces can be made here, else prints why and exits 77
# After up: DIR/igd and DIR/cli hold the two namespace names.
set -u
cmd=${1:?up, down or check}

check() {
  [ "$(id -u)" -eq 0 ] || { echo "network namespaces need root"; return 77; }
  for tool in ip nft miniupnpd upnpc; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed (tools/install-deps.sh)"; return 77; }
  done
  local probe="kyvprobe-$$-$RANDOM"
  if ! ip netns add "$probe" 2>/dev/null; then echo "ip netns is not permitted here"; return 77; fi
  local ok=0
  ip -n "$probe" link add lan0 type veth peer name lan1 2>/dev/null || ok=1
  ip netns exec "$probe" nft add table inet kyvprobe 2>/dev/null || ok=2
  ip netns del "$probe" 2>/dev/null
  case $ok in
    1) echo "veth links cannot be made in a namespace here"; return 77 ;;
    2) echo "nftables cannot be used in a namespace here"; return 77 ;;
  esac
  return 0
}

up() {
  local dir=$1 igd cli
  mkdir -p "$dir"
  igd="kyvigd-$$-$RANDOM"; cli="kyvcli-$$-$RANDOM"
  echo "$igd" >"$dir/igd"; echo "$cli" >"$dir/cli"
  ip netns add "$igd" && ip netns add "$cli" || return 1
  ip -n "$igd" link set lo up && ip -n "$cli" link set lo up || return 1
  # Made in place in the two namespaces: the host's own namespace never sees these links.
  ip link add lan0 netns "$igd" type veth peer name lan1 netns "$cli" || return 1
  ip -n "$igd" addr add 192.168.77.1/24 dev lan0 && ip -n "$igd" link set lan0 up || return 1
  ip -n "$cli" addr add 192.168.77.2/24 dev lan1 && ip -n "$cli" link set lan1 up || return 1
  ip -n "$cli" route add 224.0.0.0/4 dev lan1 || return 1
  # The WAN side: a dummy link, or where the kernel has no dummy links a veth pair whose both
  # ends stay in "igd". miniupnpd refuses reserved external addresses, so it gets one from an
  # ordinary range; nothing is routed there.
  if ! ip -n "$igd" link add wan0 type dummy 2>/dev/null; then
    ip -n "$igd" link add wan0 type veth peer name wan1 || return 1
    ip -n "$igd" link set wan1 up || return 1
  fi
  ip -n "$igd" addr add 11.77.0.1/24 dev wan0 && ip -n "$igd" link set wan0 up || return 1
  # The table and chains miniupnpd fills (its defaults: table "filter", chains "miniupnpd",
  # "prerouting_miniupnpd", "postrouting_miniupnpd").
  ip netns exec "$igd" nft -f - <<'NFT' || return 1
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
NFT
  cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lan0
http_port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
force_igd_desc_v1=yes
uuid=6b1f3c2e-77a0-4d2c-9a41-1d0c0a4d7701
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  ip netns exec "$igd" miniupnpd -f "$dir/miniupnpd.conf" -d -P "$dir/miniupnpd.pid" >"$dir/miniupnpd.log" 2>&1 &
  echo $! >"$dir/miniupnpd.job"
  # Up once it answers on its HTTP port.
  local i
  for i in $(seq 1 50); do
    if ip netns exec "$cli" bash -c 'exec 3<>/dev/tcp/192.168.77.1/5000' 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "miniupnpd did not come up:"; tail -n 20 "$dir/miniupnpd.log"
  return 1
}

down() {
  local dir=$1 name pid
  if [ -f "$dir/miniupnpd.job" ]; then
    pid=$(cat "$dir/miniupnpd.job")
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    rm -f "$dir/miniupnpd.job"
  fi
  for name in igd cli; do
    if [ -f "$dir/$name" ]; then
      ip netns del "$(cat "$dir/$name")" 2>/dev/null
      rm -f "$dir/$name"
    fi
  done
  return 0
}

case $cmd in
  check) check ;;
  up) up "${2:?DIR}" || { down "$2"; exit 1; } ;;
  down) down "${2:?DIR}" ;;
  *) echo "usage: $0 up DIR | down DIR | check" >&2; exit 2 ;;
esac
