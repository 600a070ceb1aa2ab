#!/usr/bin/env bash
# The Debian packages from build to removal: builds them (scripts/build-debs,
# a Release build of its own in <work dir>), checks their fields, installs
# them with apt-get (which brings what they depend on), builds the README's
# program against the system install with pkg-config and with
# find_package(tavrin) (no prefix variables), runs both, `tavrin live`, a
# signed request and the installed Python package (from /, so that only
# dist-packages can provide it) against the installed tavrin-sim, then removes the
# packages with apt-get remove --purge and checks that none of their files
# is left. The removal also runs from the EXIT trap, so a failing step leaves
# nothing installed that another test could pick up instead of the build tree.
#
#   check-deb.sh <source dir> <work dir> <version>
#
# Needs root and apt-get; without them it ends with status 77 (skipped).
set -euo pipefail
source_dir=$1 work=$2 version=$3
packages=(libtavrin0 libtavrin-dev tavrin-tools python3-tavrin)

skip() { echo "SKIPPED: $*"; exit 77; }
die() { echo "check-deb: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "installing packages needs root (apt-get, dpkg); run 'make package' to build them only"
for tool in apt-get dpkg dpkg-deb dpkg-shlibdeps help2man readelf flock; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps --package installs the packaging tools)"
done
# One run at a time on this machine, also from other checkouts: they install
# the same packages.
exec 9>/run/lock/tavrin-packaging-deb.lock
flock -w 1500 9 || die "another run of this test holds /run/lock/tavrin-packaging-deb.lock"
for p in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ -z $state || $state == not-installed ]] ||
    die "$p is already on this system ($state); remove it first: apt-get remove --purge ${packages[*]}"
done

# Nothing may point the compiler, the linker or the loader elsewhere.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PKG_CONFIG_LIBDIR CMAKE_PREFIX_PATH CPATH CPLUS_INCLUDE_PATH LIBRARY_PATH
export DEBIAN_FRONTEND=noninteractive TAVRIN_QUIET=1
apt=(apt-get -o DPkg::Lock::Timeout=300 -y -q)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)
libdir=/usr/lib/$multiarch

tmp=$(mktemp -d)
sim_pid=
installed=0
cleanup() {
  local status=$?
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [[ $installed -eq 1 ]]; then
    echo "== removing the packages after a failure"
    "${apt[@]}" remove --purge "${packages[@]}" >/dev/null 2>&1 || echo "check-deb: could not remove ${packages[*]}" >&2
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== building the packages in $work/build"
start=$(date +%s)
"$source_dir/scripts/build-debs" "$work/build" 2 >"$tmp/debs" 2>"$tmp/build.log" ||
  { tail -n 40 "$tmp/build.log"; die "the packages did not build"; }
mapfile -t debs <"$tmp/debs"
echo "   built in $(($(date +%s) - start)) s: ${debs[*]##*/}"
[[ ${#debs[@]} -eq ${#packages[@]} ]] || die "expected ${#packages[@]} packages, got: ${debs[*]}"

# lintian: no errors (its warnings are printed).
if command -v lintian >/dev/null; then
  lintian --fail-on error "${debs[@]}" >"$tmp/lintian.out" 2>&1 || { cat "$tmp/lintian.out"; die "lintian reports errors"; }
  grep '^[EW]:' "$tmp/lintian.out" | sed 's/^/   lintian /' || true
else
  echo "   (lintian is not installed: not checked)"
fi

# The control fields.
field() { dpkg-deb -f "$work/build/$1_${version}_${arch}.deb" "$2"; }
for p in "${packages[@]}"; do
  [[ -f $work/build/${p}_${version}_${arch}.deb ]] || die "no ${p}_${version}_${arch}.deb"
  [[ $(field "$p" Package) == "$p" && $(field "$p" Version) == "$version" &&
     $(field "$p" Architecture) == "$arch" ]] || die "$p: wrong Package, Version or Architecture"
  echo "   $p: Depends: $(field "$p" Depends)"
done
[[ $(field libtavrin-dev Depends) == "libtavrin0 (= $version),"* ]] || die "libtavrin-dev must depend on libtavrin0 (= $version)"
[[ $(field tavrin-tools Depends) == "libtavrin0 (= $version),"* ]] || die "tavrin-tools must depend on libtavrin0 (= $version)"
python_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
[[ $(field python3-tavrin Depends) == "libtavrin0 (= $version), python3 (>= $python_version~), python3 (<< "* &&
   $(field python3-tavrin Depends) == *libturbojpeg0* ]] ||
  die "python3-tavrin must depend on libtavrin0 (= $version), python3 $python_version and libturbojpeg0"
[[ $(field python3-tavrin Section) == python && $(field python3-tavrin Recommends) == python3-numpy ]] ||
  die "python3-tavrin: Section python and Recommends: python3-numpy expected"
[[ $(field libtavrin0 Depends) == *libapr1* && $(field libtavrin0 Depends) == *libc6* ]] ||
  die "libtavrin0's Depends: lacks what dpkg-shlibdeps finds (libapr1, libc6)"

# What the packages will install, and which of those paths exist already
# (folders such as /usr/bin that other packages share).
for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done | sed -e 's|^\./|/|' -e 's|/$||' |
  grep -v '^$' | sort -u >"$tmp/contents"
while read -r path; do
  if [[ -e $path || -L $path ]]; then echo "$path"; fi
done <"$tmp/contents" >"$tmp/existed"

echo "== apt-get install ${debs[*]##*/}"
installed=1
"${apt[@]}" install --no-install-recommends "${debs[@]}" >"$tmp/apt.log" 2>&1 ||
  { cat "$tmp/apt.log"; die "apt-get install failed"; }
for p in "${packages[@]}"; do dpkg -L "$p"; done | grep -v '^/\.$' | sort -u >"$tmp/listed"

# Files where Debian expects them, the loader finds the library, no RUNPATH,
# stripped binaries, shared libraries not executable.
for path in "$libdir/libtavrin.so.0" "$libdir/libtavrin.so" "$libdir/libdizurerividi.so" \
  /usr/include/tavrin/tavrin.h "$libdir/pkgconfig/tavrin.pc" "$libdir/cmake/tavrin/tavrinConfig.cmake" \
  /usr/bin/tavrin /usr/bin/tavrin-sim /usr/share/man/man1/tavrin.1.gz /usr/share/man/man1/tavrin-sim.1.gz \
  /usr/share/doc/libtavrin0/copyright /usr/share/doc/tavrin-tools/changelog.gz \
  /usr/lib/python3/dist-packages/tavrin/__init__.py /usr/lib/python3/dist-packages/tavrin/py.typed \
  "/usr/lib/python3/dist-packages/tavrin/_tavrin$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')" \
  /usr/share/doc/python3-tavrin/copyright; do
  grep -qxF "$path" "$tmp/listed" || die "$path is not in the packages"
done
grep -qF "libtavrin.so.0 (" <<<"$(ldconfig -p)" || die "the loader's cache does not know libtavrin.so.0"
# python3-tavrin's postinst byte-compiled its .py files (py3compile); its
# prerm removes them again (checked with the removal below).
pyc_tag=$(/usr/bin/python3 -c 'import sys; print(sys.implementation.cache_tag)')
[[ -f /usr/lib/python3/dist-packages/tavrin/__pycache__/__init__.$pyc_tag.pyc ]] ||
  die "python3-tavrin: __init__.py was not byte-compiled when installed (py3compile)"
while read -r path; do
  [[ -f $path && ! -L $path ]] || continue
  [[ $(head -c 4 "$path" | od -An -c | tr -d ' ') == 177ELF ]] || continue
  if grep -qE '\((RPATH|RUNPATH)\)' <<<"$(readelf -d "$path")"; then die "$path has a RUNPATH"; fi
  if grep -qE '\.(symtab|debug_info)\b' <<<"$(readelf -S "$path")"; then die "$path is not stripped"; fi
  [[ $path != *.so* || ! -x $path ]] || die "$path: a shared library should not be executable"
done <"$tmp/listed"
grep -q '^\.TH TAVRIN ' <<<"$(zcat /usr/share/man/man1/tavrin.1.gz)" || die "tavrin.1 is not a man page"

echo "== pkg-config --cflags --libs tavrin"
flags=$(pkg-config --cflags --libs tavrin)
echo "   $flags"
[[ $(pkg-config --variable=prefix tavrin) == /usr ]] || die "tavrin.pc: prefix is not /usr"
[[ " $flags " == *" -ltavrin "* ]] || die "pkg-config: no -ltavrin"
[[ $flags != *pkgconfig* ]] || die "pkg-config: the flags point into the pkgconfig folder: $flags"
# True when the program loads the installed libtavrin.so.0 (the loader may
# name it by /lib/<triplet>, the same folder on a merged /usr).
loads_system_library() {
  local found
  found=$(sed -n 's/^[[:space:]]*libtavrin\.so\.0 => \([^ ]*\) .*/\1/p' <<<"$(ldd "$1")")
  [[ -n $found && $(realpath "$found") == "$(realpath "$libdir/libtavrin.so.0")" ]]
}
cp "$source_dir/examples/first_frames.cpp" "$tmp/"
# shellcheck disable=SC2086
c++ -std=c++17 "$tmp/first_frames.cpp" -o "$tmp/pc_first_frames" $flags
loads_system_library "$tmp/pc_first_frames" ||
  { ldd "$tmp/pc_first_frames"; die "the program does not load $libdir/libtavrin.so.0"; }

echo "== find_package(tavrin)"
mkdir "$tmp/cmake_client"
cp "$source_dir/examples/first_frames.cpp" "$tmp/cmake_client/"
cat >"$tmp/cmake_client/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(first_frames LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(tavrin REQUIRED)
add_executable(first_frames first_frames.cpp)
target_link_libraries(first_frames PRIVATE tavrin::tavrin)
EOF
cmake -S "$tmp/cmake_client" -B "$tmp/cmake_build" -DCMAKE_BUILD_TYPE=Release >"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log"; die "find_package(tavrin) failed"; }
grep -qx "tavrin_DIR:PATH=$libdir/cmake/tavrin" "$tmp/cmake_build/CMakeCache.txt" ||
  die "find_package(tavrin) did not find $libdir/cmake/tavrin: $(grep tavrin_DIR "$tmp/cmake_build/CMakeCache.txt")"
cmake --build "$tmp/cmake_build" >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; die "the CMake client did not build"; }
loads_system_library "$tmp/cmake_build/first_frames" ||
  die "the CMake client does not load $libdir/libtavrin.so.0"

echo "== against /usr/bin/tavrin-sim"
: >"$tmp/sim.out" # read below before the background job may have opened it
/usr/bin/tavrin-sim --port 0 --user admin --password admin >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n '1s/^tavrin-sim listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/sim.out")
  [[ -n $port ]] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $port ]] || { cat "$tmp/sim.err"; die "tavrin-sim did not start"; }
for program in "$tmp/pc_first_frames" "$tmp/cmake_build/first_frames"; do
  out=$("$program" "http://admin:admin@127.0.0.1:$port/live" 2>"$tmp/program.err") ||
    { echo "$out"; cat "$tmp/program.err"; die "$program failed"; }
  [[ $(grep -c '^frame [0-9]*: [0-9]* bytes of image/jpeg$' <<<"$out") -eq 10 ]] ||
    { echo "$out"; die "$program: ten frames expected"; }
  echo "   ${program##*/}: $(tail -n 1 <<<"$out")"
done
export TAVRIN_PASSWORD=admin
/usr/bin/tavrin live "http://admin@127.0.0.1:$port/live" --frames 5 --json >"$tmp/live.out" 2>"$tmp/live.err" ||
  { cat "$tmp/live.err"; die "tavrin live failed"; }
[[ $(grep -c '"frame"' "$tmp/live.out") -eq 5 ]] || { cat "$tmp/live.out"; die "tavrin live: five frames expected"; }
echo "   tavrin live: 5 frames"
# A signed request loads the signature plug-in from beside libtavrin.so.0.
/usr/bin/tavrin auth --signed "http://admin@127.0.0.1:$port/transactions" >"$tmp/auth.out" 2>"$tmp/auth.err" ||
  { cat "$tmp/auth.out" "$tmp/auth.err"; die "tavrin auth --signed failed"; }
grep -q 'accepted (status 200)' "$tmp/auth.out" || { cat "$tmp/auth.out"; die "the signed request was not accepted"; }
echo "   tavrin auth --signed: accepted"
# The Python package from dist-packages, on the system's libtavrin.so.0, with
# Debian's interpreter (a pyenv or venv python3 first on PATH does not look
# into /usr/lib/python3/dist-packages).
(cd / && /usr/bin/python3 -c '
import os, sys, tavrin
print(tavrin.__file__)
print(os.path.realpath(tavrin._tavrin.__file__))
with open("/proc/self/maps") as maps:
    print("\n".join(sorted({l.split()[-1] for l in maps if "libtavrin.so" in l})))
with tavrin.live(f"http://admin:admin@127.0.0.1:{sys.argv[1]}/live", timeout=5.0) as stream:
    for frame in stream:
        print("frame", frame.number, len(frame.data), bytes(frame.data[:2]).hex())
        if frame.number == 3:
            break
' "$port") >"$tmp/python.out" 2>"$tmp/python.err" || { cat "$tmp/python.out" "$tmp/python.err"; die "import tavrin failed"; }
mapfile -t py <"$tmp/python.out"
[[ ${py[0]} == /usr/lib/python3/dist-packages/tavrin/__init__.py &&
   ${py[1]} == /usr/lib/python3/dist-packages/tavrin/_tavrin.* ]] ||
  { cat "$tmp/python.out"; die "tavrin was not imported from /usr/lib/python3/dist-packages"; }
[[ $(realpath "${py[2]}") == "$(realpath "$libdir/libtavrin.so.0")" && ${#py[@]} -eq 6 ]] ||
  { cat "$tmp/python.out"; die "the Python package does not load $libdir/libtavrin.so.0 (alone)"; }
[[ $(grep -cE '^frame [1-3] [1-9][0-9]* ffd8$' "$tmp/python.out") -eq 3 ]] ||
  { cat "$tmp/python.out"; die "import tavrin: three JPEG frames expected"; }
echo "   /usr/bin/python3 -c 'import tavrin': ${py[0]}, 3 frames"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=

echo "== apt-get remove --purge ${packages[*]}"
"${apt[@]}" remove --purge "${packages[@]}" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; die "apt-get remove failed"; }
installed=0
left=0
while read -r path; do
  grep -qxF "$path" "$tmp/existed" && continue
  if [[ -e $path || -L $path ]]; then
    echo "left after the removal: $path"
    left=1
  fi
done <"$tmp/listed"
[[ $left -eq 0 ]] || die "files of the packages are left"
for p in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ -z $state || $state == not-installed ]] || die "$p is still known to dpkg ($state)"
done
if grep -qF libtavrin <<<"$(ldconfig -p)"; then die "the loader's cache still lists libtavrin"; fi
echo "   $(wc -l <"$tmp/listed") paths installed, none left"
