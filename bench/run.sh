#!/usr/bin/env bash
# Runs the benchmarks against an existing build (make bench builds first).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

echo "== admission checks"
admission=("$build"/bench/*-admission-bench)
"${admission[0]}" "$@"

echo "== forwarding throughput"
bash "$root/bench/forwarding.sh" --proxy "$build/proxy"
