#!/usr/bin/env bash
# Cross-compiles the Windows peer-identification calls, the logic above them and a small program
# that uses both, to prove they build and link for Windows x64. Nothing here runs the result.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-windows"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++}"

if ! command -v "$cxx" >/dev/null; then
  echo "missing $cxx (Debian package g++-mingw-w64-x86-64; run scripts/install-deps.sh)" >&2
  exit 1
fi

mkdir -p "$out"
flags=(-std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow=local -Werror -I "$root/src"
       -DWIN32_LEAN_AND_MEAN -DUNICODE -D_UNICODE)
sources=(
  "$root/src/common/utf.cpp"
  "$root/src/admission/peer.cpp"
  "$root/src/admission/platform/windows.cpp"
  "$root/tests/windows/peer_smoke.cpp"
)
objects=()
for src in "${sources[@]}"; do
  obj="$out/$(basename "${src%.cpp}").o"
  "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done
"$cxx" -static -o "$out/peer_smoke.exe" "${objects[@]}"
echo "built $out/peer_smoke.exe"
