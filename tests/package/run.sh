#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Uses quorl as a package, the ways a project can: builds and runs the
# consumer in consumer/ with find_package and with pkg-config against
#   - the shared library installed into a fresh prefix,
#   - the Debian packages CPack makes from that build, unpacked with
#     dpkg-deb -x into a prefix of their own (skipped without dpkg-deb),
#   - the .tar.gz CPack makes from it, unpacked,
#   - the static library (BUILD_SHARED_LIBS=OFF) installed into a prefix,
# and once more with quorl's source tree added through add_subdirectory.
# Every form must carry the project's version in its library, headers,
# CMake package and pkg-config file. Everything happens in one temporary
# directory, removed on exit.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
consumer=$src/tests/package/consumer
work=$(mktemp -d "${TMPDIR:-/tmp}/quorl-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
expected="quorl consumer: worker interrupted and joined"
version=$(sed -n 's/^project(quorl VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
IFS=. read -r major minor _ <<<"$version"
# Before 1.0 the SONAME and the CMake package promise one minor version
# (cmake/version.cmake), from 1.0 on one major version.
if [[ $major == 0 ]]; then
  soversion=$major.$minor
  refused=("$major.$((minor + 1))" "$((major + 1)).0")
else
  soversion=$major
  refused=("$((major + 1)).0")
fi

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

# Runs a command with its output in a log, shown only when it fails.
quiet() {
  if ! "$@" >"$work/step.log" 2>&1; then
    cat "$work/step.log" >&2
    echo "failed: $*" >&2
    return 1
  fi
}

fail() {
  echo "package check failed: $*" >&2
  exit 1
}

# Runs the consumer binary and checks its line and the headers' version.
run_consumer() {
  local out
  out=$("$1")
  echo "   $out"
  [[ $out == *"$expected"* ]] || fail "unexpected output from $1"
  [[ $out == *"headers $version)"* ]] || fail "$1 was built with headers of another version than $version"
}

configure_and_build() {  # <source> <build dir> [cmake arguments...]
  local source=$1 build=$2
  shift 2
  quiet cmake -S "$source" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  quiet cmake --build "$build" --parallel "$jobs"
}

# check_prefix <prefix> <shared|static>: the files of an installed quorl in
# <prefix>, then the consumer built against it with find_package and with
# pkg-config.
check_prefix() {
  local prefix=$1 kind=$2 name
  name=$(basename "$prefix")
  local pc_file config_file config_dir libdir
  pc_file=$(find "$prefix" -name quorl.pc -print -quit)
  config_file=$(find "$prefix" -name quorlConfig.cmake -print -quit)
  [[ -n $pc_file ]] || fail "quorl.pc was not installed in $prefix"
  [[ -n $config_file ]] || fail "quorlConfig.cmake was not installed in $prefix"
  config_dir=$(dirname "$config_file")
  [[ -f $config_dir/quorlConfigVersion.cmake ]] || fail "quorlConfigVersion.cmake was not installed"
  [[ -f $prefix/include/quorl/quorl.hpp ]] || fail "the headers were not installed"
  grep -q "^#define QUORL_VERSION_STRING \"$version\"\$" "$prefix/include/quorl/version.hpp" ||
    fail "quorl/version.hpp is missing or does not say $version"
  [[ -f $prefix/share/doc/quorl/LICENSE ]] || fail "the licence was not installed in share/doc/quorl"
  libdir=$(cd "$(dirname "$pc_file")/.." && pwd)
  if [[ $kind == static ]]; then
    [[ -f $libdir/libquorl.a && ! -e $libdir/libquorl.so ]] || fail "$libdir does not hold libquorl.a alone"
  elif [[ $(uname -s) == Linux ]]; then
    [[ -f $libdir/libquorl.so.$version && -L $libdir/libquorl.so.$soversion && -L $libdir/libquorl.so ]] ||
      fail "libquorl.so and its SONAME links are not all in $libdir"
    if command -v readelf >/dev/null; then
      readelf -d "$libdir/libquorl.so.$version" | grep -q "SONAME.*\[libquorl\.so\.$soversion\]" ||
        fail "libquorl.so.$version does not carry the SONAME libquorl.so.$soversion"
    fi
  fi

  echo "   find_package refuses versions the package does not promise (${refused[*]})"
  mkdir -p "$work/version-check"
  cat >"$work/version-check/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(quorl_version_check LANGUAGES CXX)
find_package(quorl ${WANTED} REQUIRED)
CMAKE
  local wanted
  for wanted in "${refused[@]}"; do
    if cmake -S "$work/version-check" -B "$work/version-check/$name-$wanted" "${generator[@]}" \
         -DCMAKE_PREFIX_PATH="$prefix" -DWANTED="$wanted" >"$work/step.log" 2>&1; then
      fail "find_package(quorl $wanted) accepted version $version"
    fi
    grep -q "considered but not accepted" "$work/step.log" || {
      cat "$work/step.log" >&2
      fail "find_package(quorl $wanted) failed for another reason than the version"
    }
  done

  echo "   find_package(quorl $major.$minor REQUIRED)"
  configure_and_build "$consumer" "$work/$name-find-package" -DCMAKE_PREFIX_PATH="$prefix"
  grep -q "^quorl_DIR:PATH=$config_dir\$" "$work/$name-find-package/CMakeCache.txt" ||
    fail "find_package did not use the package in $prefix"
  grep -q "^set(QUORL_SHARED $([[ $kind == shared ]] && echo ON || echo OFF))\$" "$config_file" ||
    fail "quorlConfig.cmake does not say the library is $kind"
  run_consumer "$work/$name-find-package/consumer"

  echo "   pkg-config --cflags --libs quorl"
  command -v pkg-config >/dev/null || fail "pkg-config is not installed"
  local pc_version pc_flags user_flags
  pc_version=$(PKG_CONFIG_PATH=$(dirname "$pc_file") pkg-config --modversion quorl)
  [[ $pc_version == "$version" ]] || fail "pkg-config reports version $pc_version"
  read -r -a pc_flags <<<"$(PKG_CONFIG_PATH=$(dirname "$pc_file") pkg-config --cflags --libs quorl)"
  # CXX, CXXFLAGS and LDFLAGS apply here as they do to the CMake builds.
  read -r -a user_flags <<<"${CXXFLAGS:-} ${LDFLAGS:-}"
  quiet "${CXX:-c++}" -std=c++17 -Wall -Wextra -Wpedantic -Werror "${user_flags[@]}" "$consumer/consumer.cpp" \
    "${pc_flags[@]}" "-Wl,-rpath,$libdir" -o "$work/$name-pkg-config-consumer"
  run_consumer "$work/$name-pkg-config-consumer"
}

# install_quorl <build dir> <prefix> [cmake arguments...]: the library alone.
install_quorl() {
  local build=$1 prefix=$2
  shift 2
  configure_and_build "$src" "$build" -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_EXAMPLES=OFF \
    -DQUORL_BUILD_BENCHMARKS=OFF "$@"
  quiet cmake --install "$build" --prefix "$prefix"
}

echo "-- the shared library, with the HTML reference where doxygen is installed, in a fresh prefix"
configure_and_build "$src" "$work/shared-build" -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_EXAMPLES=OFF \
  -DQUORL_BUILD_BENCHMARKS=OFF
if command -v doxygen >/dev/null; then
  quiet cmake --build "$work/shared-build" --target docs
fi
quiet cmake --install "$work/shared-build" --prefix "$work/shared"
if command -v doxygen >/dev/null; then
  [[ -f $work/shared/share/doc/quorl/html/index.html ]] || fail "the reference was not installed in share/doc/quorl/html"
fi
check_prefix "$work/shared" shared

echo "-- the packages CPack makes from that build (DEB, TGZ)"
(cd "$work/shared-build" && quiet cpack -G "DEB;TGZ" -B "$work/packages")
runtime_deb=$(find "$work/packages" -maxdepth 1 -name "libquorl${soversion}_${version}_*.deb" -print -quit)
dev_deb=$(find "$work/packages" -maxdepth 1 -name "libquorl-dev_${version}_*.deb" -print -quit)
[[ -n $runtime_deb && -n $dev_deb ]] || fail "cpack made no libquorl$soversion and libquorl-dev packages of $version"
if command -v dpkg-deb >/dev/null; then
  [[ $(dpkg-deb -f "$dev_deb" Depends) == *"libquorl$soversion (= $version)"* ]] ||
    fail "libquorl-dev does not depend on libquorl$soversion $version"
  [[ $(dpkg-deb -c "$runtime_deb") == *"/usr/lib/libquorl.so.$version"* ]] ||
    fail "libquorl$soversion does not hold the library"
  for deb in "$runtime_deb" "$dev_deb"; do dpkg-deb -x "$deb" "$work/deb"; done
  echo "   $(basename "$runtime_deb") and $(basename "$dev_deb"), unpacked"
  check_prefix "$work/deb/usr" shared
else
  echo "   dpkg-deb is not installed: the Debian packages are made, not unpacked"
fi
tarball=$(find "$work/packages" -maxdepth 1 -name "quorl-${version}-*.tar.gz" -print -quit)
[[ -n $tarball ]] || fail "cpack made no quorl-$version archive"
mkdir -p "$work/tgz" && tar -xzf "$tarball" -C "$work/tgz"
echo "   $(basename "$tarball"), unpacked"
check_prefix "$(find "$work/tgz" -mindepth 1 -maxdepth 1 -type d -print -quit)" shared

echo "-- the static library (BUILD_SHARED_LIBS=OFF), installed into a fresh prefix"
install_quorl "$work/static-build" "$work/static" -DBUILD_SHARED_LIBS=OFF
check_prefix "$work/static" static

echo "-- add_subdirectory of the quorl source tree"
configure_and_build "$consumer" "$work/add-subdirectory" -DQUORL_SOURCE_DIR="$src"
run_consumer "$work/add-subdirectory/consumer"

echo "-- package checks passed"
