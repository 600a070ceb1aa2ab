#!/usr/bin/env bash
# The client program shown in the README is examples/first_frames.cpp, word
# for word, and it reads ten frames from a live ffmpeg stream.
#   check-readme-program.sh <README.md> <first_frames.cpp> <with-ffmpeg.sh> <program>
set -euo pipefail
readme=$1 source=$2 runner=$3 program=$4
shown=$(awk '/^```cpp$/ { inside = 1; block = ""; next }
             /^```$/ && inside { if (block ~ /LiveStream/) { printf "%s", block; exit } inside = 0; next }
             inside { block = block $0 "\n" }' "$readme")
if [[ "$shown" != "$(cat "$source")" ]]; then
  echo "the README's program differs from $source:"
  diff <(printf '%s\n' "$shown") "$source" || true
  exit 1
fi
out=$("$runner" 12 env TAVRIN_QUIET=1 "$program")
echo "$out"
[[ $(grep -c '^frame [0-9]*: [0-9]* bytes of image/jpeg$' <<<"$out") -eq 10 ]] || { echo "ten frames expected"; exit 1; }
[[ "$out" != *"APR Application Instance"* ]] || { echo "TAVRIN_QUIET did not silence the start and stop lines"; exit 1; }
