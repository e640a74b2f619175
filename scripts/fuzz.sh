#!/usr/bin/env bash
# Builds the libFuzzer targets for the HTTP/1 codec (request head reader, response head reader,
# chunked decoder) into build-fuzz/ and runs each for FUZZ_SECONDS (default 600). Fails when a
# target finds a crash or a broken property. New corpus entries go to build-fuzz/corpus/<target>;
# fuzz/corpus/<target> holds the seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS="${FUZZ_SECONDS:-600}"
OUT=build-fuzz
CXX_FUZZ="${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}"
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -I.
  -fno-sanitize-recover=undefined -Isrc)
CODEC=(src/common/header_map.cpp src/common/idna.cpp src/common/text.cpp src/common/url.cpp
  src/http1/*.cpp)
TARGETS=(request_head response_head chunked)

mkdir -p "$OUT"
for target in "${TARGETS[@]}"; do
  "$CXX_FUZZ" "${FLAGS[@]}" "fuzz/${target}_fuzz.cpp" "${CODEC[@]}" -lcrypto -lidn2 -o "$OUT/${target}_fuzz"
done

for target in "${TARGETS[@]}"; do
  mkdir -p "$OUT/corpus/$target" "fuzz/corpus/$target"
  echo "== $target: ${FUZZ_SECONDS}s"
  "$OUT/${target}_fuzz" -max_total_time="$FUZZ_SECONDS" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$OUT/${target}-" "$OUT/corpus/$target" "fuzz/corpus/$target"
done
