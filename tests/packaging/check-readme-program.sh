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

# A stream that stalls after its answer: nothing failed, the program says it
# is still waiting (not "no failure"). The server is stopped by its pid.
work=$(mktemp -d)
python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
print(s.getsockname()[1], flush=True)
c, _ = s.accept(); c.recv(65536)
c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n")
time.sleep(30)' >"$work/port" &
stalled=$!
trap 'kill $stalled 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do [[ -s $work/port ]] && break; sleep 0.05; done
set +e
err=$(env TAVRIN_QUIET=1 "$program" "http://127.0.0.1:$(cat "$work/port")/live" 2>&1 >/dev/null)
set -e
[[ "$err" == "no frame within 5 s (still waiting)" ]] || { echo "a stalled stream: '$err'"; exit 1; }
echo "a stalled stream: $err"
