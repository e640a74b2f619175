#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need: Debian 12 packages,
# and the libraries Debian 12 ships too old (OpenSSL before 3.5 lacks X25519MLKEM768), built once
# from Debian trixie's own source packages into a cache outside the checkout.
# Safe to run again: packages already present and libraries already built are left alone.
#
# The cache is $VYX_DEPS_DIR, else /var/cache/vyx-deps for root, else ~/.cache/vyx-deps; each
# target has its own prefix below it (linux-x86_64/ for this machine). CMakeLists.txt looks there.
set -euo pipefail

packages=(
  build-essential g++-12 cmake ninja-build pkg-config make
  libboost1.81-dev libssl-dev openssl libnghttp2-dev zlib1g-dev libidn2-dev
  libgtest-dev googletest
  python3 python3-pytest python3-h2 python3-cryptography
  curl openssl tinyproxy microsocks stunnel4 nghttp2-server nghttp2-client
  g++-mingw-w64-x86-64
  clang-14 libclang-rt-14-dev
  # fetching and building library sources
  dpkg-dev perl util-linux
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

deps_root() {
  if [ -n "${VYX_DEPS_DIR:-}" ]; then
    echo "$VYX_DEPS_DIR"
  elif [ "$(id -u)" -eq 0 ]; then
    echo /var/cache/vyx-deps
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/vyx-deps"
  fi
}

# Unpacks Debian trixie's source package $1 into the new directory $2 and prints the unpacked
# tree's path. The deb-src entry and the package lists live in a private apt state under the
# cache, so the system's own sources (and every later `apt-get update`) stay as they were.
fetch_trixie_source() {
  local package="$1" dest="$2"
  local state
  state="$(deps_root)/apt-trixie-src"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  cat >"$state/trixie-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  local apt_options=(
    -o Dir::Etc::SourceList="$state/trixie-src.sources"
    -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$state/lists"
    -o Dir::Cache="$state/cache"
    -o APT::Sandbox::User=root
    -qq
  )
  apt-get "${apt_options[@]}" update >&2
  # Newest first; a mirror caught half-way through an update may list a version whose files are
  # not there yet, so older listed versions are tried too.
  local versions version
  versions=$(apt-cache "${apt_options[@]}" showsrc "$package" |
    sed -n 's/^Version: //p' | sort -u | sort -r -V)
  mkdir -p "$dest"
  for version in $versions; do
    if (cd "$dest" && apt-get "${apt_options[@]}" source "$package=$version" >&2); then
      find "$dest" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1
      return 0
    fi
    echo "source $package=$version not available, trying an older one" >&2
    find "$dest" -mindepth 1 -delete
  done
  echo "no source of $package could be fetched from trixie" >&2
  return 1
}

# Builds the static OpenSSL libraries (and the openssl command the tests use as a client) into
# $2 for the target named $1; the remaining arguments go to Configure (a platform name, a
# cross-compile prefix...). Does nothing when the same build is already there.
build_openssl() {
  local target="$1" prefix="$2"
  shift 2
  local configure=(no-shared no-tests no-docs no-module
    --prefix="$prefix" --libdir=lib
    # Debian's own place for openssl.cnf and the trusted roots (certs -> /etc/ssl/certs).
    --openssldir=/usr/lib/ssl "$@")
  local stamp="$prefix/.openssl-built"
  if [ -f "$stamp" ] && [ "$(sed -n 2p "$stamp")" = "${configure[*]}" ]; then
    return 0
  fi
  echo "Building OpenSSL for $target into $prefix (once; a few minutes)"
  local work="$prefix.work"
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  local tree
  tree=$(fetch_trixie_source openssl "$work")
  (
    cd "$tree"
    ./Configure "${configure[@]}" >"$work/configure.log"
    make -j"$(nproc)" build_sw >"$work/build.log" 2>&1 || {
      tail -n 40 "$work/build.log" >&2
      exit 1
    }
    make install_sw >"$work/install.log" 2>&1
  )
  printf '%s\n%s\n' "$(basename "$tree")" "${configure[*]}" >"$stamp"
  rm -rf "$work"
}

# The system's OpenSSL serves when it is 3.5 or later (Debian 13 and newer).
system_openssl_recent() {
  local version
  version=$(pkg-config --modversion openssl 2>/dev/null || echo 0)
  dpkg --compare-versions "$version" ge 3.5
}

install_packages

if ! system_openssl_recent; then
  root=$(deps_root)
  mkdir -p "$root"
  # One build at a time per cache, even when two checkouts run this together.
  exec 9>"$root/.lock"
  flock 9
  target="$(uname -s | tr '[:upper:]' '[:lower:]')-$(uname -m)"
  build_openssl "$target" "$root/$target"
fi
