#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small
# client against the installed files twice: with find_package(tavrin) and
# with pkg-config. The prefix is moved after the install, so both must work
# from wherever the tree lands (relocatable package files).
#   check-install.sh <build dir> <source dir of the client>
set -euo pipefail
build=$1 client=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

echo "== find_package(tavrin)"
cmake -S "$client" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" TAVRIN_QUIET=1 "$work/cmake-build/client" "$port"

echo "== pkg-config"
pcdir=$(dirname "$(find "$prefix" -name tavrin.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs tavrin)
case "$flags" in
  *"$prefix"*) ;;
  *) echo "pkg-config flags do not point into the prefix: $flags"; exit 1 ;;
esac
libdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir tavrin)
c++ -std=c++17 "$client/client.cpp" -o "$work/pc-client" $flags -Wl,-rpath,"$libdir"
TAVRIN_QUIET=1 "$work/pc-client" "$port"

echo "== the umbrella header includes every public header"
printf '#include <tavrin/tavrin.h>\nint main() { return 0; }\n' >"$work/umbrella.cpp"
c++ -std=c++17 -M "$work/umbrella.cpp" -I"$prefix/include" $flags | tr ' \\' '\n\n' | grep "^$prefix/include/tavrin/" | sort -u >"$work/included"
for header in $(find "$prefix/include/tavrin" -name '*.h' | sort); do
  grep -qx "$header" "$work/included" || { echo "tavrin.h misses ${header#$prefix/include/}"; exit 1; }
done

echo "== installed programs find the library of the moved prefix"
for program in tavrin tavrin-sim; do
  [[ -x $prefix/bin/$program ]] || continue
  readelf -d "$prefix/bin/$program" | grep -q 'RUNPATH.*\$ORIGIN/\.\./lib' ||
    { echo "$program: no RUNPATH \$ORIGIN/../lib..."; exit 1; }
done
if [[ -x $prefix/bin/tavrin ]]; then
  env -u LD_LIBRARY_PATH "$prefix/bin/tavrin" --version
fi
