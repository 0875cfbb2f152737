#!/usr/bin/env bash
# Uses quorl as a package, the three ways a project can: installs it into a
# fresh prefix, then builds and runs the consumer in consumer/ against that
# prefix with find_package and with pkg-config, and once more with quorl's
# source tree added through add_subdirectory. Everything happens in one
# temporary directory, removed on exit.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
consumer=$src/tests/package/consumer
work=$(mktemp -d "${TMPDIR:-/tmp}/quorl-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
expected="quorl consumer: worker interrupted and joined"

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

# Runs the consumer binary and checks its line.
run_consumer() {
  local out
  out=$("$1")
  echo "   $out"
  [[ $out == *"$expected"* ]] || fail "unexpected output from $1"
}

configure_and_build() {  # <source> <build dir> [cmake arguments...]
  local source=$1 build=$2
  shift 2
  quiet cmake -S "$source" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  quiet cmake --build "$build" --parallel "$jobs"
}

echo "-- install quorl into a fresh prefix"
configure_and_build "$src" "$work/quorl-build" \
  -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_EXAMPLES=OFF -DQUORL_BUILD_BENCHMARKS=OFF
quiet cmake --install "$work/quorl-build" --prefix "$prefix"

pc_file=$(find "$prefix" -name quorl.pc -print -quit)
config_file=$(find "$prefix" -name quorlConfig.cmake -print -quit)
[[ -n $pc_file ]] || fail "quorl.pc was not installed"
[[ -n $config_file ]] || fail "quorlConfig.cmake was not installed"
config_dir=$(dirname "$config_file")
[[ -f $config_dir/quorlConfigVersion.cmake ]] || fail "quorlConfigVersion.cmake was not installed"
[[ -f $prefix/include/quorl/quorl.hpp ]] || fail "the headers were not installed"
libdir=$(cd "$(dirname "$pc_file")/.." && pwd)
if [[ $(uname -s) == Linux ]]; then
  [[ -f $libdir/libquorl.so.0.1.0 && -L $libdir/libquorl.so.0 && -L $libdir/libquorl.so ]] ||
    fail "libquorl.so and its SONAME links are not all in $libdir"
  if command -v readelf >/dev/null; then
    readelf -d "$libdir/libquorl.so.0.1.0" | grep -q 'SONAME.*\[libquorl\.so\.0\]' ||
      fail "libquorl.so.0.1.0 does not carry the SONAME libquorl.so.0"
  fi
fi

echo "-- find_package refuses versions the package does not promise"
mkdir -p "$work/version-check"
cat >"$work/version-check/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(quorl_version_check LANGUAGES CXX)
find_package(quorl ${WANTED} REQUIRED)
CMAKE
for wanted in 0.2 1.0; do
  if cmake -S "$work/version-check" -B "$work/version-check/build-$wanted" "${generator[@]}" \
       -DCMAKE_PREFIX_PATH="$prefix" -DWANTED="$wanted" >"$work/step.log" 2>&1; then
    fail "find_package(quorl $wanted) accepted version 0.1.0"
  fi
  grep -q "considered but not accepted" "$work/step.log" || {
    cat "$work/step.log" >&2
    fail "find_package(quorl $wanted) failed for another reason than the version"
  }
done

echo "-- find_package(quorl 0.1 REQUIRED) against the prefix"
configure_and_build "$consumer" "$work/find-package" -DCMAKE_PREFIX_PATH="$prefix"
grep -q "^quorl_DIR:PATH=$config_dir\$" "$work/find-package/CMakeCache.txt" ||
  fail "find_package did not use the package in $prefix"
run_consumer "$work/find-package/consumer"

echo "-- pkg-config --cflags --libs quorl against the prefix"
command -v pkg-config >/dev/null || fail "pkg-config is not installed"
export PKG_CONFIG_PATH=$(dirname "$pc_file")
version=$(pkg-config --modversion quorl)
[[ $version == 0.1.0 ]] || fail "pkg-config reports version $version"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs quorl)"
# CXX, CXXFLAGS and LDFLAGS apply here as they do to the CMake builds.
read -r -a user_flags <<<"${CXXFLAGS:-} ${LDFLAGS:-}"
quiet "${CXX:-c++}" -std=c++17 -Wall -Wextra -Wpedantic -Werror "${user_flags[@]}" "$consumer/consumer.cpp" \
  "${pc_flags[@]}" "-Wl,-rpath,$(pkg-config --variable=libdir quorl)" -o "$work/pkg-config-consumer"
run_consumer "$work/pkg-config-consumer"

echo "-- add_subdirectory of the quorl source tree"
configure_and_build "$consumer" "$work/add-subdirectory" -DQUORL_SOURCE_DIR="$src"
run_consumer "$work/add-subdirectory/consumer"

echo "-- package checks passed"
