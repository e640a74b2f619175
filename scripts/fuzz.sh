#!/usr/bin/env bash
# Builds the libFuzzer targets for the request head reader and the chunked decoder into
# build-fuzz/ and runs each for FUZZ_SECONDS (default 600). Fails when a target finds a crash.
# New corpus entries go to build-fuzz/corpus/<target>; fuzz/corpus/<target> holds the seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS="${FUZZ_SECONDS:-600}"
OUT=build-fuzz
CXX_FUZZ="${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}"
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
  -fno-sanitize-recover=undefined -Isrc)
COMMON=(src/common/header_map.cpp src/common/text.cpp src/common/url.cpp src/endpoint/field_lines.cpp)

mkdir -p "$OUT"
"$CXX_FUZZ" "${FLAGS[@]}" fuzz/request_head_fuzz.cpp src/endpoint/request_head.cpp "${COMMON[@]}" \
  -lcrypto -o "$OUT/request_head_fuzz"
"$CXX_FUZZ" "${FLAGS[@]}" fuzz/chunked_fuzz.cpp src/endpoint/chunked.cpp "${COMMON[@]}" \
  -lcrypto -o "$OUT/chunked_fuzz"

for target in request_head chunked; do
  mkdir -p "$OUT/corpus/$target"
  echo "== $target: ${FUZZ_SECONDS}s"
  "$OUT/${target}_fuzz" -max_total_time="$FUZZ_SECONDS" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$OUT/${target}-" "$OUT/corpus/$target" "fuzz/corpus/$target"
done
