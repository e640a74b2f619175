#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need: Debian 12 packages,
# and the libraries Debian 12 ships too old (OpenSSL before 3.5 lacks X25519MLKEM768), built once
# from Debian trixie's own source packages into a cache outside the checkout.
# Safe to run again: packages already present and libraries already built are left alone.
#
# `install-deps.sh windows` also installs the mingw-w64 cross compiler and wine, and cross-builds
# static OpenSSL, nghttp2, zlib and libidn2 for Windows x64 (cmake/mingw-w64.cmake looks for them).
#
# The cache is $VYX_DEPS_DIR, else /var/cache/vyx-deps for root, else ~/.cache/vyx-deps; each
# target has its own prefix below it (linux-x86_64/ for this machine, windows-x86_64/ for the
# cross build). CMakeLists.txt looks there.
set -euo pipefail

want_windows=false
case "${1:-}" in
  "") ;;
  windows) want_windows=true ;;
  *)
    echo "usage: $0 [windows]" >&2
    exit 2
    ;;
esac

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
# The Windows build: a cross compiler whose C++ library has std::thread and std::mutex (the
# default win32-thread variant lacks them), and wine to run the result.
windows_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 wine)
if $want_windows; then packages+=("${windows_packages[@]}"); fi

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
  fetch_debian_source trixie "$@"
}

# The same for Debian release $1 (trixie, bookworm), package $2, directory $3.
fetch_debian_source() {
  local suite="$1" package="$2" dest="$3"
  local state
  state="$(deps_root)/apt-$suite-src"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  cat >"$state/$suite-src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  local apt_options=(
    -o Dir::Etc::SourceList="$state/$suite-src.sources"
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
  echo "no source of $package could be fetched from $suite" >&2
  return 1
}

# Builds the static OpenSSL libraries (and, unless told no-apps, the openssl command the tests use
# as a client) into $2 for the target named $1; the remaining arguments go to Configure (the
# OpenSSL directory, a platform name, a cross-compile prefix...). Variables for make may be set in
# the array openssl_make_vars. Does nothing when the same build is already there; a new build
# empties the prefix, so the libraries built after it into the same prefix are built again.
openssl_make_vars=()
build_openssl() {
  local target="$1" prefix="$2"
  shift 2
  local configure=(no-shared no-tests no-docs no-module
    --prefix="$prefix" --libdir=lib "$@")
  local make_vars=("${openssl_make_vars[@]}")
  local stamp="$prefix/.openssl-built"
  local recipe="${configure[*]}"
  if [ ${#make_vars[@]} -gt 0 ]; then recipe="$recipe; make ${make_vars[*]}"; fi
  if [ -f "$stamp" ] && [ "$(sed -n 2p "$stamp")" = "$recipe" ]; then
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
    make -j"$(nproc)" "${make_vars[@]}" build_sw >"$work/build.log" 2>&1 || {
      tail -n 40 "$work/build.log" >&2
      exit 1
    }
    make "${make_vars[@]}" install_sw >"$work/install.log" 2>&1
  )
  printf '%s\n%s\n' "$(basename "$tree")" "$recipe" >"$stamp"
  rm -rf "$work"
}

# Runs "$@" in the unpacked source of package $2 from Debian release $1, then stamps
# $4/.$2-built with $3 (a description of the build). Does nothing when the stamp already says $3.
build_from_source() {
  local suite="$1" package="$2" recipe="$3" prefix="$4"
  shift 4
  local stamp="$prefix/.$package-built"
  if [ -f "$stamp" ] && [ "$(sed -n 2p "$stamp")" = "$recipe" ]; then
    return 0
  fi
  echo "Building $package into $prefix (once)"
  local work="$prefix.$package.work"
  rm -rf "$work"
  mkdir -p "$work" "$prefix"
  local tree
  tree=$(fetch_debian_source "$suite" "$package" "$work")
  (cd "$tree" && "$@" >"$work/build.log" 2>&1) || {
    tail -n 40 "$work/build.log" >&2
    exit 1
  }
  printf '%s\n%s\n' "$(basename "$tree")" "$recipe" >"$stamp"
  rm -rf "$work"
}

# Static zlib for the mingw-w64 host $1 into $2: the library's sources compiled and archived
# directly (Debian's source package leaves out zlib's makefile for mingw).
build_zlib_mingw() {
  local host="$1" prefix="$2"
  local script='
    set -e
    for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
             inftrees trees uncompr zutil; do
      "$0-gcc-posix" -O2 -Wall -D_LARGEFILE64_SOURCE=1 -c "$c.c" -o "$c.o"
    done
    "$0-ar" rcs libz.a ./*.o
    mkdir -p "$1/include" "$1/lib"
    cp zlib.h zconf.h "$1/include/"
    cp libz.a "$1/lib/"'
  build_from_source trixie zlib "$host-gcc-posix -O2 sources archived" "$prefix" \
    sh -c "$script" "$host" "$prefix"
}

# The static nghttp2 library alone (no tools, no tests) for the mingw-w64 host $1 into $2, from
# Debian 12's own source: the version the Linux build links. Its users need NGHTTP2_STATICLIB
# defined.
build_nghttp2_mingw() {
  local host="$1" prefix="$2"
  local options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows
    -DCMAKE_C_COMPILER="$host-gcc-posix" -DCMAKE_CXX_COMPILER="$host-g++-posix"
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
    -DENABLE_LIB_ONLY=ON -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DENABLE_DOC=OFF
    # winpthreads' clock_gettime would be found, and this version's fallback for it then left
    # undefined; GetTickCount64 is Windows' own monotonic clock.
    -DHAVE_CLOCK_GETTIME=0)
  build_from_source bookworm nghttp2 "cmake ${options[*]}" "$prefix" \
    sh -c 'cmake -S . -B build "$@" && cmake --build build -j"$(nproc)" && cmake --install build' \
    sh "${options[@]}"
}

# The static libidn2 for the mingw-w64 host $1 into $2, from Debian 12's own source (the version the
# Linux build links), with its bundled parts of libunistring. The library alone: its gnulib and
# unistring parts first, which the library's sources include.
build_libidn2_mingw() {
  local host="$1" prefix="$2"
  local options=(--host="$host" CC="$host-gcc-posix" --prefix="$prefix" --libdir="$prefix/lib"
    --disable-shared --enable-static --disable-doc --disable-nls --disable-valgrind-tests
    --without-libiconv-prefix --without-libunistring-prefix)
  local script='
    set -e
    ./configure "$@"
    for dir in gl unistring lib; do make -j"$(nproc)" -C "$dir"; done
    make -C lib install'
  build_from_source bookworm libidn2 "configure ${options[*]}" "$prefix" \
    sh -c "$script" sh "${options[@]}"
}

# Everything the Windows x64 build links statically, cross-built into $1. OpenSSL's directory for
# its configuration and trusted-root files is compiled in: on Windows a Unix-looking path such as
# /usr/lib/ssl is relative to the current drive, where any user may create it. OpenSSL's own
# default for Windows, under Program Files on the system drive, can only be written by
# administrators; make is given it directly because Configure, running on Linux, would take a
# drive-letter path for a relative one. The service reads nothing from there anyway: no-autoload-
# config keeps openssl.cnf unread, no-dso leaves OpenSSL no way to load engines or providers from
# disk, and trusted roots come from the Windows certificate store.
build_windows_libraries() {
  local prefix="$1"
  local host=x86_64-w64-mingw32
  local ssldir="C:/Program Files/Common Files/SSL"
  openssl_make_vars=(OPENSSLDIR="$ssldir" ENGINESDIR="$ssldir/engines-3"
    MODULESDIR="$ssldir/ossl-modules")
  build_openssl windows-x86_64 "$prefix" --openssldir="$ssldir" mingw64 \
    --cross-compile-prefix="$host-" CC=gcc-posix no-apps no-dso no-autoload-config
  openssl_make_vars=()
  build_zlib_mingw "$host" "$prefix"
  build_nghttp2_mingw "$host" "$prefix"
  build_libidn2_mingw "$host" "$prefix"
  # Boost.Asio is header-only: the cross compiler sees Debian's Boost headers through a directory
  # that holds nothing else, never the rest of /usr/include.
  mkdir -p "$prefix/include"
  ln -sfn /usr/include/boost "$prefix/include/boost"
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
  # Debian's own place for openssl.cnf and the trusted roots (certs -> /etc/ssl/certs).
  build_openssl "$target" "$root/$target" --openssldir=/usr/lib/ssl
fi

if $want_windows; then
  root=$(deps_root)
  mkdir -p "$root"
  exec 9>"$root/.lock"
  flock 9
  build_windows_libraries "$root/windows-x86_64"
fi
