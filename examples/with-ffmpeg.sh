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

# Ports are picked below the kernel's ephemeral range, so that the outgoing
# connections of other programs do not take the one picked; another server
# may still bind it between the look and ffmpeg's bind: then a new one is
# picked.
low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
[[ $low -gt 12000 ]] || low=61000
log=$(mktemp)
ffmpeg_pid=
cleanup() {
  if [[ -n $ffmpeg_pid ]]; then
    kill "$ffmpeg_pid" 2>/dev/null || true
    wait "$ffmpeg_pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT

port=0
for _ in $(seq 1 5); do
  candidate=0
  for _ in $(seq 1 50); do
    c=$((10000 + RANDOM % (low - 10000)))
    if ! listening "$c"; then candidate=$c; break; fi
  done
  [[ $candidate -ne 0 ]] || { echo "with-ffmpeg.sh: no free port found" >&2; exit 1; }
  ffmpeg -hide_banner -loglevel error -re -f lavfi -i "testsrc2=size=640x480:rate=25" \
    -frames:v "$frames" -c:v mjpeg -q:v 5 -f mpjpeg \
    -content_type 'multipart/x-mixed-replace;boundary=ffmpeg' \
    -listen 1 "http://127.0.0.1:$candidate/live" </dev/null >"$log" 2>&1 &
  ffmpeg_pid=$!
  for _ in $(seq 1 100); do
    listening "$candidate" && break
    kill -0 "$ffmpeg_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$ffmpeg_pid" 2>/dev/null && listening "$candidate"; then
    port=$candidate
    break
  fi
  wait "$ffmpeg_pid" 2>/dev/null || true
  ffmpeg_pid=
  grep -q "Address already in use" "$log" || { cat "$log" >&2; echo "with-ffmpeg.sh: ffmpeg did not listen" >&2; exit 1; }
done
[[ $port -ne 0 ]] || { echo "with-ffmpeg.sh: every port picked was taken" >&2; exit 1; }

"$@" "http://127.0.0.1:$port/live"
