#!/usr/bin/env bash
# Throughput and peak memory of the development package server beside nginx: both serve the
# same package over TLS on port 443 (with the same certificate) to 1, 4 and 16 parallel HTTPS
# clients (wrk), one server at a time, taking turns, several repetitions each. Runs inside a
# private network namespace (tests/netns_run.sh), so port 443 is free and only loopback is used.
#
# During every run, 200 further TLS connections sit idle on the server (bench/idle_clients.py),
# as clients that hold connections without asking would; each server must keep serving beside them.
#
# Usage: bench/serve_bench.sh [--build-dir DIR] [--sizes "64 256"] [--clients "1 4 16"]
#                             [--reps 3] [--seconds 8] [--idle 200]
# Needs nginx and wrk: scripts/setup.sh bench.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "${BRIVANE_IN_NETNS:-}" != "1" ]]; then
  exec "$root/tests/netns_run.sh" "$0" "$@"
fi

build="$root/build"
sizes="64 256"
clients_list="1 4 16"
reps=3
seconds=8
idle=200
while (($#)); do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --clients) clients_list="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
for tool in nginx wrk g++ cmake; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh bench" >&2; exit 1; }
done

work="$(mktemp -d /tmp/brivane-bench-XXXXXX)"
server_pid=""
cleanup() {
  if [[ -n "${idle_pid:-}" ]]; then kill -TERM "$idle_pid" 2>/dev/null || true; fi
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The benchmark's server: the library's Server alone, built by the project's build.
cmake --build "$build" --target serve_bench_server -j2 >/dev/null
cp "$build/serve_bench_server" "$work/serve_bench_server"

cat >"$work/nginx.conf" <<NGINX
user root;
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 443 ssl;
    ssl_certificate $work/brn_server.crt;
    ssl_certificate_key $work/brn_server.key;
    root $work;
    location / { }
  }
}
NGINX

port_open() { (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; }

wait_for_port() {
  for _ in $(seq 1 500); do
    port_open && return 0
    sleep 0.02
  done
  echo "server did not start" >&2
  return 1
}

start_server() {  # $1: brivane or nginx
  if [[ "$1" == brivane ]]; then
    (cd "$work" && exec ./serve_bench_server bench 2>>"$work/server.log") &
  else
    nginx -c "$work/nginx.conf" -p "$work" &
  fi
  server_pid=$!
  wait_for_port
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  for _ in $(seq 1 500); do
    port_open || return 0
    sleep 0.02
  done
}

# Peak resident memory (VmHWM, KiB) of the server: the process, or nginx's master and workers.
peak_kib() {
  local pids=("$server_pid") total=0 kib
  if [[ "$1" == nginx ]]; then
    mapfile -t -O 1 pids < <(pgrep -P "$server_pid")
  fi
  for p in "${pids[@]}"; do
    kib="$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)"
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# Holds $idle idle TLS connections for the length of one run; bounded in time by itself.
idle_pid=""
start_idle() {
  rm -f "$work/idle.ready"
  python3 "$root/bench/idle_clients.py" "$idle" "$((seconds + 30))" "$work/idle.ready" >"$work/idle.out" &
  idle_pid=$!
  for _ in $(seq 1 500); do
    [[ -s "$work/idle.ready" ]] && return 0
    kill -0 "$idle_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "the idle connections could not be opened" >&2
  exit 1
}
stop_idle() {
  kill -TERM "$idle_pid" 2>/dev/null || true
  wait "$idle_pid" 2>/dev/null || true
  idle_pid=""
  held_line="$(cat "$work/idle.out")"
}

# One run: sets rate (MiB/s) and peak (KiB).
run_once() {  # $1: server, $2: clients
  local threads=$(($2 < 2 ? $2 : 2)) out bytes duration errors
  start_server "$1"
  ((idle > 0)) && start_idle
  out="$(wrk -t "$threads" -c "$2" -d "${seconds}s" --timeout 60s -s "$root/bench/report.lua" \
    https://127.0.0.1/plugin_bench.zip)"
  peak="$(peak_kib "$1")"
  ((idle > 0)) && stop_idle
  stop_server
  bytes="$(sed -n 's/.*RESULT bytes=\([0-9]*\).*/\1/p' <<<"$out")"
  duration="$(sed -n 's/.*duration_us=\([0-9]*\).*/\1/p' <<<"$out")"
  errors="$(sed -n 's/.*errors=\([0-9]*\).*/\1/p' <<<"$out")"
  if [[ -z "$bytes" || "${errors:-1}" != 0 ]]; then
    echo "wrk run against $1 failed or saw errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  rate="$(awk -v b="$bytes" -v d="$duration" 'BEGIN { printf "%.1f", b / 1048576 / (d / 1e6) }')"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The certificate and key: made by the development server on its first start, used by both.
start_server brivane
stop_server

echo "Development package server vs nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), TLS on port 443," \
  "wrk, ${seconds}s per run, median of $reps runs, $idle idle connections beside; $(nproc) cores"
printf "%-9s %-8s %14s %14s %7s %16s %16s\n" "package" "clients" "brivane MiB/s" "nginx MiB/s" "ratio" \
  "brivane peak" "nginx peak"
for size in $sizes; do
  head -c "$((size * 1048576))" /dev/urandom >"$work/plugin_bench.zip"
  for clients in $clients_list; do
    ours=() theirs=() ours_peak=() theirs_peak=()
    for rep in $(seq 1 "$reps"); do
      # Take turns, starting with the other server every other repetition.
      order=(brivane nginx)
      ((rep % 2 == 0)) && order=(nginx brivane)
      for server in "${order[@]}"; do
        run_once "$server" "$clients"
        if [[ "$server" == brivane ]]; then
          ours+=("$rate"); ours_peak+=("$peak")
        else
          theirs+=("$rate"); theirs_peak+=("$peak")
        fi
      done
    done
    a="$(printf '%s\n' "${ours[@]}" | median)"
    b="$(printf '%s\n' "${theirs[@]}" | median)"
    pa="$(printf '%s\n' "${ours_peak[@]}" | median)"
    pb="$(printf '%s\n' "${theirs_peak[@]}" | median)"
    printf "%-9s %-8s %14.1f %14.1f %7.2f %12.1f MiB %12.1f MiB\n" "${size} MiB" "$clients" "$a" "$b" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')" "$(awk -v k="$pa" 'BEGIN { print k / 1024 }')" \
      "$(awk -v k="$pb" 'BEGIN { print k / 1024 }')"
  done
done
if ((idle > 0)); then echo "last run: $held_line"; fi
