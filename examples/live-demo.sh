#!/usr/bin/env bash
# ffmpeg serves a live MJPEG test stream on 127.0.0.1 (multipart/x-mixed-replace,
# chunked, to one client) and tavrin_live_view reads it through TcpConnect +
# ZoStreamReader.
#   live-demo.sh <path to tavrin_live_view> [frames]
set -euo pipefail
viewer=${1:?usage: live-demo.sh <path to tavrin_live_view> [frames]}
frames=${2:-100}
exec "$(dirname "$0")/with-ffmpeg.sh" "$frames" bash -c '
  url=$2 hostport=${2#http://}
  hostport=${hostport%%/*}
  echo "ffmpeg serves a live test pattern at $url"
  "$0" "${hostport%:*}" "${hostport##*:}" /live "$1"' "$viewer" "$frames"
