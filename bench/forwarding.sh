#!/usr/bin/env bash
# Forwarding throughput: requests per second (small body, keep-alive) and large-body transfer
# through the service, against the same nginx upstream reached directly over plain HTTP.
# Loopback only; every process it starts is stopped by PID on the way out.
#
#   bench/forwarding.sh [--proxy PATH] [--duration S] [--conns "1 32"] [--big-mib N] [--big-rounds N]
#
# The service admits one client process: the one whose PID it gets at launch and whose executable
# name holds the allowed fragment. So each client runs from a copy named vyxassetdesk-<tool>, is
# started stopped (sh stops itself, exec keeps the PID), the service is started with that PID, and
# the client is continued once the service's port accepts.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
proxy="${PROXY_BIN:-$build/proxy}"
duration=5
conns="1 32"
big_mib=256
big_rounds=3
allowed="${ALLOWED_PROCESS_NAME:-vyxassetdesk}"
token="bench-token"
user="benchuser"
password="benchpass"
small_body="0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

usage() { sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --proxy) proxy="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --conns) conns="$2"; shift 2 ;;
    --big-mib) big_mib="$2"; shift 2 ;;
    --big-rounds) big_rounds="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$proxy" in /*) ;; *) proxy="$PWD/$proxy" ;; esac
if [ ! -x "$proxy" ]; then
  echo "no service binary at $proxy (build it first, or give --proxy / PROXY_BIN)" >&2
  exit 2
fi

# The tools come from Debian; installed here so that the tests' dependencies stay lean.
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# Children talk to 127.0.0.1 directly: curl and the service both honour the proxy variables.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY REQUEST_METHOD

tmp="$(mktemp -d /tmp/vyx-forwarding-bench.XXXXXX)"
chmod 755 "$tmp" # nginx workers drop to an unprivileged user and must read the files
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do
    kill -CONT "$p" 2>/dev/null || true
    kill "$p" 2>/dev/null || true
  done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something accepts on the port; gives up when the process behind it has gone.
wait_port() {
  local port="$1" pid="$2" i
  for ((i = 0; i < 600; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "process $pid exited before port $port accepted" >&2; return 1; }
    sleep 0.05
  done
  echo "port $port never accepted" >&2
  return 1
}

wait_stopped() {
  local pid="$1" i stat
  for ((i = 0; i < 200; i++)); do
    stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
    stat="${stat##*) }"
    [ "${stat%% *}" = T ] && return 0
    sleep 0.01
  done
  return 1
}

# user+system CPU of a process (all its threads), in clock ticks.
cpu_ticks() {
  local stat f
  stat="$(cat "/proc/$1/stat")"
  read -ra f <<<"${stat##*) }"
  echo $((f[11] + f[12]))
}

# Copies of the clients under the allowed name (a hard link where the file system allows).
mkdir -p "$tmp/bin" "$tmp/www" "$tmp/logs" "$tmp/nginx-tmp"
for tool in wrk curl; do
  src="$(command -v "$tool")"
  ln "$src" "$tmp/bin/$allowed-$tool" 2>/dev/null || cp "$src" "$tmp/bin/$allowed-$tool"
done
truncate -s "${big_mib}M" "$tmp/www/big.bin"
chmod 644 "$tmp/www/big.bin"

auth="Basic $(printf '%s:%s' "$user" "$password" | base64)"
up_port="$(free_port)"
cat >"$tmp/upstream.conf" <<EOF
daemon off;
worker_processes 1;
pid $tmp/upstream.pid;
error_log $tmp/logs/upstream-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 120s;
  keepalive_requests 10000000;
  client_body_temp_path $tmp/nginx-tmp/body;
  proxy_temp_path $tmp/nginx-tmp/proxy;
  fastcgi_temp_path $tmp/nginx-tmp/fastcgi;
  uwsgi_temp_path $tmp/nginx-tmp/uwsgi;
  scgi_temp_path $tmp/nginx-tmp/scgi;
  server {
    listen 127.0.0.1:$up_port backlog=4096;
    root $tmp/www;
    # Without the injected credentials the answer is 401, so a lost header shows as errors.
    if (\$http_authorization != "$auth") { return 401; }
    location = /small { default_type text/plain; return 200 "$small_body"; }
    location = /big.bin { default_type application/octet-stream; }
    location / { return 404; }
  }
}
EOF
"$nginx_bin" -p "$tmp" -c "$tmp/upstream.conf" -e "$tmp/logs/upstream-error.log" 2>"$tmp/logs/upstream-start.log" &
started+=($!)
wait_port "$up_port" "${started[-1]}"
upstream="http://$user:$password@127.0.0.1:$up_port"

run_seq=0
# run_admitted UPSTREAM_URL OUTFILE CLIENT ARGS... (with @PORT@ in the arguments for the service's
# port): starts the client stopped, the service for its PID, runs the client to the end. Sets
# svc_ticks to the service's CPU during the client's run; returns the client's status.
run_admitted() {
  local url="$1" out="$2" port cpid spid t0 rc=0 a
  shift 2
  svc_ticks=0
  port="$(free_port)"
  local args=()
  for a in "$@"; do args+=("${a//@PORT@/$port}"); done
  sh -c 'kill -STOP $$; exec "$@"' sh "${args[@]}" >"$out" 2>&1 &
  cpid=$!
  started+=("$cpid")
  wait_stopped "$cpid" || { echo "client did not stop" >&2; return 1; }
  run_seq=$((run_seq + 1))
  "$proxy" "$url" "$token" "$port" "$cpid" </dev/null >/dev/null 2>"$tmp/logs/service-$run_seq.log" &
  spid=$!
  started+=("$spid")
  wait_port "$port" "$spid" || return 1
  t0="$(cpu_ticks "$spid")"
  kill -CONT "$cpid"
  wait "$cpid" || rc=$?
  if ! kill -0 "$spid" 2>/dev/null; then
    echo "the service exited during the run; its log:" >&2
    cat "$tmp/logs/service-$run_seq.log" >&2
    return 1
  fi
  svc_ticks=$(($(cpu_ticks "$spid") - t0))
  kill "$spid"
  wait "$spid" 2>/dev/null || true
  return "$rc"
}

wrk_field() { # FILE FIELD: requests/sec, total requests, p50, p99, errors
  case "$2" in
    rps) awk '/^Requests\/sec:/ {print $2}' "$1" ;;
    total) awk '/ requests in / {print $1}' "$1" ;;
    p50) awk '$1 == "50%" {print $2}' "$1" ;;
    p99) awk '$1 == "99%" {print $2}' "$1" ;;
    errors) awk '/^ *Non-2xx or 3xx responses:/ {n += $NF}
                 /Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
                 END {print n + 0}' "$1" ;;
  esac
}

ticks_per_sec="$(getconf CLK_TCK)"
rows=()
failures=0
row() { rows+=("$(printf '%-26s %12s %12s %7s %14s %7s' "$@")"); }

echo "checking the service (200 with the body through it, 403 without the token)..." >&2
run_admitted "$upstream/small" "$tmp/check.out" \
  "$tmp/bin/$allowed-curl" -k -s -o /dev/null -w '%{http_code} %{size_download}\n' \
  -H "X-Asset-Tag: $token" "https://127.0.0.1:@PORT@/" \
  --next -k -s -o /dev/null -w '%{http_code} %{size_download}\n' "https://127.0.0.1:@PORT@/" ||
  true
if [ "$(tr '\n' ' ' <"$tmp/check.out")" != "200 ${#small_body} 403 10 " ]; then
  echo "the service failed the check; curl said:" >&2
  cat "$tmp/check.out" >&2
  exit 2
fi

for c in $conns; do
  label="small, $c conn (req/s)"
  [ "$c" -eq 1 ] || label="small, $c conns (req/s)"
  echo "wrk $c connection(s), ${duration}s, direct..." >&2
  wrk -t1 -c"$c" -d"${duration}s" --latency -H "Authorization: $auth" \
    "http://127.0.0.1:$up_port/small" >"$tmp/direct-$c.out" 2>&1 || true
  echo "wrk $c connection(s), ${duration}s, through the service..." >&2
  run_admitted "$upstream/small" "$tmp/service-$c.out" \
    "$tmp/bin/$allowed-wrk" -t1 -c"$c" -d"${duration}s" --latency \
    -H "X-Asset-Tag: $token" "https://127.0.0.1:@PORT@/" || failures=$((failures + 1))
  d_rps="$(wrk_field "$tmp/direct-$c.out" rps)"
  s_rps="$(wrk_field "$tmp/service-$c.out" rps)"
  total="$(wrk_field "$tmp/service-$c.out" total)"
  errs=$(($(wrk_field "$tmp/direct-$c.out" errors) + $(wrk_field "$tmp/service-$c.out" errors)))
  failures=$((failures + errs))
  ratio="$(awk -v a="${s_rps:-0}" -v b="${d_rps:-0}" 'BEGIN {printf (b > 0 ? "%.2f" : "-"), a / b}')"
  cpu="$(awk -v t="$svc_ticks" -v hz="$ticks_per_sec" -v n="${total:-0}" \
    'BEGIN {printf (n > 0 ? "%.1f us/req" : "-"), t / hz * 1e6 / n}')"
  row "$label" "${d_rps:-failed}" "${s_rps:-failed}" "$ratio" "$cpu" "$errs"
  row "  p50 / p99 latency" "$(wrk_field "$tmp/direct-$c.out" p50)/$(wrk_field "$tmp/direct-$c.out" p99)" \
    "$(wrk_field "$tmp/service-$c.out" p50)/$(wrk_field "$tmp/service-$c.out" p99)" "" "" ""
done

# Large body: MB/s = bytes / total time, median over the rounds.
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "failed"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
big_bytes=$((big_mib * 1024 * 1024))
: >"$tmp/big-direct.mbs"
: >"$tmp/big-service.mbs"
: >"$tmp/big-service.ticks"
big_errs=0
for ((r = 1; r <= big_rounds; r++)); do
  echo "large body ${big_mib} MiB, round $r of $big_rounds..." >&2
  curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' -H "Authorization: $auth" \
    "http://127.0.0.1:$up_port/big.bin" >"$tmp/big-direct.out" || true
  run_admitted "$upstream/big.bin" "$tmp/big-service.out" \
    "$tmp/bin/$allowed-curl" -k -s --http1.1 -o /dev/null \
    -w '%{http_code} %{size_download} %{time_total}\n' \
    -H "X-Asset-Tag: $token" "https://127.0.0.1:@PORT@/" || true
  for side in direct service; do
    read -r code size secs <"$tmp/big-$side.out" || true
    if [ "${code:-}" = 200 ] && [ "${size:-}" = "$big_bytes" ]; then
      awk -v b="$size" -v s="$secs" 'BEGIN {printf "%.1f\n", b / s / 1e6}' >>"$tmp/big-$side.mbs"
      [ "$side" = direct ] || echo "$svc_ticks" >>"$tmp/big-service.ticks"
    else
      big_errs=$((big_errs + 1))
      echo "large body $side: unexpected result: $(cat "$tmp/big-$side.out")" >&2
    fi
  done
done
failures=$((failures + big_errs))
d_mbs="$(median <"$tmp/big-direct.mbs")"
s_mbs="$(median <"$tmp/big-service.mbs")"
ratio="$(awk -v a="$s_mbs" -v b="$d_mbs" 'BEGIN {printf (b > 0 && a > 0 ? "%.2f" : "-"), a / b}')"
cpu="$(median <"$tmp/big-service.ticks" | awk -v hz="$ticks_per_sec" -v b="$big_bytes" \
  '$1 != "failed" {printf "%.2f s/GB", $1 / hz / (b / 1e9)}')"
row "large body (MB/s)" "$d_mbs" "$s_mbs" "$ratio" "${cpu:--}" "$big_errs"

echo
echo "Forwarding through the service vs. the upstream reached directly (loopback, $(nproc) cores)"
echo "wrk -t1 ${duration}s keep-alive, ${#small_body}-byte body; curl ${big_mib} MiB, median of $big_rounds"
printf '%-26s %12s %12s %7s %14s %7s\n' "test" "direct" "service" "ratio" "service CPU" "errors"
printf '%s\n' "${rows[@]}"
echo "failed requests/runs: $failures"
[ "$failures" -eq 0 ]
