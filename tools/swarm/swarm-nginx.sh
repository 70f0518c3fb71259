#!/usr/bin/env bash
# nginx for the swarm runs: the file server and the torrent server in one, on 127.0.0.1:80 (the
# build's torrent-server host), so it runs only inside a network namespace of the run's own
# (tools/netns-run.sh). A foreground process without master, its config, logs and files in DIR:
#   DIR/www/<HASH>.trt      the torrents ("/%s.trt", upper-case info hash)
#   /files/<name>           the files at full speed (the seeder's source)
#   /seed/<name>            the same at 4 MiB/s a connection: a seeder's source, which then
#                           has its torrent (fetched at its first tick) well before it completes
#   /slow/<name>            the same files at RATE per connection (limit_rate; default 1m)
#   SWARM_TRT_RATE=N        the torrents at N bytes/s (limit_rate; default no limit)
#   swarm-nginx.sh start DIR [RATE]   (returns once nginx answers)
#   swarm-nginx.sh stop DIR
set -u
cmd=${1:?start or stop}
dir=${2:?folder}
rate=${3:-1m}
mkdir -p "$dir" && dir=$(cd "$dir" && pwd)

stop() {
  if [ -f "$dir/launcher.pid" ]; then
    pid=$(cat "$dir/launcher.pid")
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    rm -f "$dir/launcher.pid"
  fi
}

case "$cmd" in
start)
  [ "${KYV_NETNS:-}" = 1 ] || { echo "swarm-nginx: port 80 only inside tools/netns-run.sh" >&2; exit 2; }
  stop
  mkdir -p "$dir/www/files" "$dir/tmp"
  cat > "$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  log_format swarm '\$remote_addr [\$time_local] "\$request" \$status \$body_bytes_sent \$request_time';
  access_log $dir/access.log swarm;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 5;
  server {
    listen 127.0.0.1:80;
    root $dir/www;
    location / { }
    location ~ \.trt\$ { limit_rate ${SWARM_TRT_RATE:-0}; }
    location /files/ { }
    location /seed/ { alias $dir/www/files/; limit_rate 4m; }
    location /slow/ { alias $dir/www/files/; limit_rate $rate; }
  }
}
CONF
  : > "$dir/error.log"
  setsid nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null >"$dir/stdout.log" 2>&1 &
  echo $! > "$dir/launcher.pid"
  : > "$dir/www/ping"
  for _ in $(seq 50); do
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1/ping"; then
      echo "swarm nginx on 127.0.0.1:80 (/slow/ at $rate)"
      exit 0
    fi
    kill -0 "$(cat "$dir/launcher.pid")" 2>/dev/null || break
    sleep 0.1
  done
  stop
  echo "swarm nginx did not start" >&2
  cat "$dir/error.log" >&2
  exit 1
  ;;
stop)
  stop
  ;;
*)
  echo "usage: $0 start|stop DIR [RATE]" >&2
  exit 2
  ;;
esac
