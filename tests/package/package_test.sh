#!/bin/bash
# The Debian packages of one build, as a distribution and a host would take them: CPack builds
# them from the build tree, lintian finds no error, they install into a throwaway dpkg root, the
# README's host example builds against the installed header through pkg-config and through
# find_package(KivSound), and the installed kivhost, found on PATH, checks the installed
# plug-ins (run inside the rig: with-rig.sh 64|32 package_test.sh ...).
#   package_test.sh SOURCE_DIR BUILD_DIR 64|32
set -u
source_dir=$1 build_dir=$2 bits=$3
work=$(mktemp -d "${RIG_DIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
version=$(sed -n 's/^CPACK_PACKAGE_VERSION:*[A-Z]*=//p;s/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' \
          "$build_dir/CPackConfig.cmake" | head -n 1)
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build_dir/CPackConfig.cmake"
if [ "$bits" = 32 ]; then arch=i386 triplet=i386-linux-gnu m=-m32; else arch=amd64 triplet=x86_64-linux-gnu m=-m64; fi

step "cpack, lintian and dpkg --root ($arch, $version)"
root=$work/root
"$source_dir/scripts/package" --build-dir "$build_dir" --out "$work/debs" --install-root "$root" \
    >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "building or installing the packages"; }
debs=("$work"/debs/*.deb)
for name in "kivsound-backends_${version}_$arch" "kivsound-dev_${version}_all" "kivhost_${version}_$arch"; do
    [ -f "$work/debs/$name.deb" ] || fail "no $name.deb among: ${debs[*]##*/}"
done
field() { dpkg-deb -f "$work/debs/$1.deb" "$2"; }
[ "$(field "kivsound-backends_${version}_$arch" Multi-Arch)" = same ] || fail "kivsound-backends is not Multi-Arch: same"
field "kivsound-backends_${version}_$arch" Depends | grep -q libasound2 || fail "kivsound-backends does not depend on libasound2"
[ "$(field "kivhost_${version}_$arch" Version)" = "$version" ] || fail "kivhost's version is not $version"
dpkg --root="$root" -s "kivsound-backends:$arch" 2>/dev/null | grep -q '^Status: install ok installed' ||
    fail "dpkg does not list kivsound-backends:$arch as installed"
for file in usr/bin/kivhost usr/lib/$triplet/kivsound/alsa_backend.so usr/lib/$triplet/kivsound/pulse_backend.so \
            usr/include/kivsound/kivsoundbackend.h usr/share/pkgconfig/kivsoundbackend.pc \
            usr/share/cmake/KivSound/KivSoundConfig.cmake usr/share/man/man1/kivhost.1.gz; do
    [ -f "$root/$file" ] || fail "not installed: /$file"
done
# Nothing of the build machine in what was installed: no path of the source or build tree, no
# RUNPATH.
if grep -rl --binary-files=binary -F -e "$build_dir" -e "$source_dir" "$root/usr" >"$work/leaks"; then
    fail "a path of the source or build tree is in: $(cat "$work/leaks")"
fi
readelf -d "$root/usr/bin/kivhost" | grep -q -E 'RPATH|RUNPATH' && fail "the installed kivhost has an RPATH"

step "the installed kivhost on PATH"
export PATH="$root/usr/bin:$PATH"
unset KIVSOUND_BACKEND_PATH
[ "$(command -v kivhost)" = "$root/usr/bin/kivhost" ] || fail "kivhost on PATH is $(command -v kivhost)"
[ "$(kivhost --version)" = "kivhost $version" ] || fail "kivhost --version says '$(kivhost --version)'"
kivhost check --json >"$work/check.json" 2>"$work/check.err"
rc=$?
cat "$work/check.err" >&2
python3 - "$work/check.json" "$root/usr/lib/$triplet/kivsound" <<'PY' || fail "kivhost check (exit $rc): $(cat "$work/check.json")"
import json, sys
report = json.load(open(sys.argv[1]))
paths = sorted(p["plugin"] for p in report["plugins"])
want = sorted(sys.argv[2] + "/" + name for name in ("alsa_backend.so", "pulse_backend.so"))
import os
assert [os.path.realpath(p) for p in paths] == [os.path.realpath(p) for p in want], paths
assert report["passed"], [(p["plugin"], [r for r in p["results"] if r["status"] == "FAIL"]) for p in report["plugins"]]
PY
[ $rc = 0 ] || fail "kivhost check exited with $rc"

step "the README's host example against the installed header"
sed -n '/^## Loading a plug-in from your own host/,/^## /p' "$source_dir/README.md" |
    sed -n '/^```cpp$/,/^```$/p' | sed '1d;$d' >"$work/host_example.cpp"
grep -q kivsoundbackend_initialize "$work/host_example.cpp" || fail "no host example found in README.md"
export PKG_CONFIG_PATH="$root/usr/share/pkgconfig"
cflags=$(pkg-config --cflags kivsoundbackend) || fail "pkg-config --cflags kivsoundbackend"
[ "$(pkg-config --modversion kivsoundbackend)" = "$version" ] || fail "pkg-config version"
g++ $m -std=c++17 -Wall -Werror $cflags "$work/host_example.cpp" -o "$work/host_pkgconfig" -ldl ||
    fail "the example does not build with pkg-config ($cflags)"
mkdir -p "$work/cmake-host"
cp "$work/host_example.cpp" "$work/cmake-host/"
cat >"$work/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(host_example CXX)
find_package(KivSound $version REQUIRED)
add_executable(host_cmake host_example.cpp)
target_compile_features(host_cmake PRIVATE cxx_std_17)
target_compile_options(host_cmake PRIVATE -Wall -Werror)
target_link_libraries(host_cmake PRIVATE KivSound::headers \${CMAKE_DL_LIBS})
CMAKE
CXXFLAGS=$m LDFLAGS=$m cmake -S "$work/cmake-host" -B "$work/cmake-host/build" -DCMAKE_PREFIX_PATH="$root/usr" \
    >"$work/cmake-host.log" 2>&1 && cmake --build "$work/cmake-host/build" >>"$work/cmake-host.log" 2>&1 ||
    { cat "$work/cmake-host.log"; fail "the example does not build with find_package(KivSound)"; }
grep -q -- "$root/usr/include/kivsound" "$work/cmake-host/build/CMakeFiles/host_cmake.dir/flags.make" ||
    fail "find_package(KivSound) did not give the installed include folder"
# The version file: another major version is not this one.
next_major=$(( ${version%%.*} + 1 ))
mkdir -p "$work/cmake-next"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(next NONE)\nfind_package(KivSound %s QUIET)\nif(KivSound_FOUND)\n  message(FATAL_ERROR "found for %s")\nendif()\n' \
    "$next_major.0" "$next_major.0" >"$work/cmake-next/CMakeLists.txt"
cmake -S "$work/cmake-next" -B "$work/cmake-next/build" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/cmake-next.log" 2>&1 ||
    { cat "$work/cmake-next.log"; fail "find_package(KivSound $next_major.0) accepted version $version"; }
# The example loads ./alsa_backend.so: run it beside the installed plug-in.
(cd "$root/usr/lib/$triplet/kivsound" && "$work/cmake-host/build/host_cmake" && "$work/host_pkgconfig") || fail "the example did not run cleanly"
echo "package_test: all checks passed ($arch)"
