#!/usr/bin/env bash
# The command-line tool against a live ffmpeg stream and a closed port:
# JSON lines and nothing else on standard output, frames written to a folder,
# a contact sheet, Ctrl-C ending with a summary, exit statuses per failure.
#   check-tool.sh <tavrin tool> <with-ffmpeg.sh>
set -euo pipefail
tool=$1 runner=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
die() { echo "check-tool: $*"; exit 1; }

# JSON lines only, five frames, files and a contact sheet.
"$runner" 40 "$tool" live --frames 5 --json --out "$work/frames" --contact-sheet "$work/sheet.jpg" \
  >"$work/out" 2>"$work/err" || { cat "$work/err"; die "live failed"; }
[[ $(grep -c '^{"frame":[0-9]*,"bytes":[0-9]*,"contentType":"image/jpeg",' "$work/out") -eq 5 ]] ||
  { cat "$work/out"; die "five frame lines expected"; }
[[ $(grep -c '^{"summary":{"frames":5,' "$work/out") -eq 1 ]] || { cat "$work/out"; die "summary expected"; }
[[ $(wc -l <"$work/out") -eq 6 ]] || { cat "$work/out"; die "nothing else on standard output"; }
[[ $(ls "$work/frames" | tr '\n' ' ') == "frame-000001.jpg frame-000002.jpg frame-000003.jpg frame-000004.jpg frame-000005.jpg " ]] ||
  { ls "$work/frames"; die "frame files"; }
[[ $(head -c 2 "$work/frames/frame-000001.jpg" | od -An -tx1 | tr -d ' ') == ffd8 ]] || die "frame file is not a JPEG"
[[ $(head -c 2 "$work/sheet.jpg" | od -An -tx1 | tr -d ' ') == ffd8 ]] || die "contact sheet is not a JPEG"

# Plain lines when standard output is not a terminal.
"$runner" 20 "$tool" live --frames 3 >"$work/out" 2>/dev/null || die "plain live failed"
[[ $(grep -c '^frame [0-9]*: [0-9]* bytes of image/jpeg$' "$work/out") -eq 3 ]] || { cat "$work/out"; die "plain lines"; }

# Ctrl-C: a clean end with a summary and status 0 (the URL is the last argument).
"$runner" 2000 bash -c 'url=${!#}; "$0" live --json "$url" >"$1" 2>/dev/null & pid=$!
  for _ in $(seq 1 200); do grep -q "\"frame\":3," "$1" 2>/dev/null && break; sleep 0.05; done
  kill -INT $pid; wait $pid' "$tool" "$work/int" || die "Ctrl-C: status $? (0 expected)"
grep -q '"end":"interrupted"' "$work/int" || { cat "$work/int"; die "Ctrl-C: no summary"; }

# Failures: refused (3), bad URL (2), playback and keep-alive refused (3).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
set +e
"$tool" live "http://user:hunter2@127.0.0.1:$port/live" >"$work/out" 2>"$work/err"; status=$?
set -e
[[ $status -eq 3 ]] || die "refused: status $status"
grep -q 'connection refused' "$work/err" || die "refused: message"
! grep -q hunter2 "$work/err" "$work/out" || die "the password was shown"
set +e
"$tool" query "ftp://recorder/q" >/dev/null 2>&1; status=$?
set -e
[[ $status -eq 2 ]] || die "bad URL: status $status"
set +e
"$tool" playback "http://127.0.0.1:$port/p" >/dev/null 2>&1; status=$?
set -e
[[ $status -eq 3 ]] || die "playback: status $status"
set +e
"$tool" keepalive "http://127.0.0.1:$port/k" --seconds 5 >/dev/null 2>&1; status=$?
set -e
[[ $status -eq 3 ]] || die "keepalive: status $status"
# Usage errors are status 1; a bad URL with --json is status 2 and one valid
# JSON line that names the reason and never the password (a raw '/' in it).
for args in "" "live" "live --no-such-option http://h/" "frobnicate"; do
  set +e
  "$tool" $args >/dev/null 2>&1; status=$?
  set -e
  [[ $status -eq 1 ]] || die "usage error '$args': status $status (1 expected)"
done
set +e
"$tool" live --json 'http://admin:Sup3r/Secret@127.0.0.1/live' >"$work/out" 2>"$work/err"; status=$?
set -e
[[ $status -eq 2 ]] || die "bad URL with --json: status $status"
python3 -c 'import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, lines
line = json.loads(lines[0])
assert line["reason"] == "invalid-url", line' "$work/out" || { cat "$work/out"; die "--json error line"; }
! grep -q 'Sup3r\|Secret' "$work/err" "$work/out" || { cat "$work/err" "$work/out"; die "the password was shown"; }
echo "check-tool: all good"
