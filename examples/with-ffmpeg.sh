#!/usr/bin/env bash
# Runs a program against a live MJPEG stream: ffmpeg serves `frames` frames of
# a test pattern at http://127.0.0.1:<free port>/live (one client), the URL is
# appended to the program's arguments, and ffmpeg is stopped by its pid after.
#
#   with-ffmpeg.sh <frames> <program> [arguments...]
set -euo pipefail
frames=${1:?usage: with-ffmpeg.sh <frames> <program> [arguments...]}
shift
[[ $# -ge 1 ]] || { echo "with-ffmpeg.sh: no program given" >&2; exit 2; }

listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

port=0
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 40000))
  if ! listening "$candidate"; then port=$candidate; break; fi
done
[[ $port -ne 0 ]] || { echo "with-ffmpeg.sh: no free port found" >&2; exit 1; }

log=$(mktemp)
ffmpeg -hide_banner -loglevel error -re -f lavfi -i "testsrc2=size=640x480:rate=25" \
  -frames:v "$frames" -c:v mjpeg -q:v 5 -f mpjpeg \
  -content_type 'multipart/x-mixed-replace;boundary=ffmpeg' \
  -listen 1 "http://127.0.0.1:$port/live" </dev/null >"$log" 2>&1 &
ffmpeg_pid=$!
cleanup() {
  kill "$ffmpeg_pid" 2>/dev/null || true
  wait "$ffmpeg_pid" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  listening "$port" && break
  kill -0 "$ffmpeg_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
listening "$port" || { echo "with-ffmpeg.sh: ffmpeg did not listen" >&2; cat "$log" >&2; exit 1; }

"$@" "http://127.0.0.1:$port/live"
