#!/usr/bin/env bash
# How `tavrin live`, `playback`, `query` and `keepalive` end against the
# recorder simulator, one row per case: the exit status, the frames read, the
# summary line and the failure line on standard error, and how soon. A server
# that closes, resets or goes silent is a failure; the end of a finite answer
# is a success said as such.
#   check-tool-cases.sh <tavrin tool> <tavrin-sim>
set -euo pipefail
tool=$1 sim=$2
work=$(mktemp -d)
simpid=
cleanup() { [[ -n $simpid ]] && kill "$simpid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
die() { echo "check-tool-cases: $*"; exit 1; }

"$sim" --port 0 --no-auth --rate 25 --width 160 --height 120 >"$work/sim.out" 2>/dev/null &
simpid=$!
for _ in $(seq 1 100); do grep -q listening "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^tavrin-sim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
[[ -n $port ]] || die "the simulator did not start"
base="http://127.0.0.1:$port"

# Rows: command | target | options | exit status | frames ("-": not counted) |
#       text on standard error (a fixed string) | seconds at most
#       (a reset throws away what the kernel held unread: its frames are not counted)
rows=$(cat <<'ROWS'
live|/live?nolength=1&frames=5||0|5|(stream ended: the server finished the answer)|8
live|/live?ctype=application/octet-stream&frames=5||0|5|(stream ended: the server finished the answer)|8
live|/live?ctype=application/octet-stream&nolength=1&frames=5||0|5|(stream ended: the server finished the answer)|8
live|/live?finite=1&frames=5||0|5|(stream ended: the server finished the answer)|8
live|/live?finite=1&chunked=1&frames=5||0|5|(stream ended: the server finished the answer)|8
live|/live?frames=5|--seconds 10|0|5|(stream ended: the server finished the answer)|8
live|/live?close_after=3||7|3|(stream failed: connection closed by the server)|8
live|/live?close_after=3|--seconds 10|7|3|tavrin: connection closed by the server|8
live|/live?reset_after=3&cut=body|--seconds 10|7|-|(stream failed: connection closed by the server|8
live|/live?stall_after=1|--seconds 10 --silence-timeout 1000|6|1|tavrin: silence time-out|8
live|/live?stall_after=1|--seconds 1|0|1|(done)|8
live|/live?close_after=3|--frames 3|0|3|(done)|8
live|/live?close_after=3|--frames 5|7|3|tavrin: connection closed by the server|8
live|/page||9|0|tavrin: not a multipart stream (Content-Type: text/html)|3
live|/page?type=text/plain||9|0|tavrin: not a multipart stream (Content-Type: text/plain)|3
live|/nothttp||10|0|tavrin: malformed stream (the server's reply is not HTTP ("HELLO from tavrin-sim: |3
live|/live?lie=50000000|--max-frame-size 100000|11|0|bytes, limit 100000 bytes)|3
playback|/live||10|0|not a playback answer (boundary tavrinsim, expected myboundary)|3
playback|/playback?start=0&end=400||0|10|(span complete)|8
query|/page||10|-|not a transaction list (Content-Type: text/html)|3
query|/live||10|-|not a transaction list (Content-Type: multipart/x-mixed-replace; boundary=tavrinsim)|3
keepalive|/keepalive?stall_after=0|--seconds 5 --interval 300|19|-|tavrin: no heartbeat within two intervals (nothing for|3
keepalive|/keepalive?interval=100&stall_after=2|--seconds 5 --interval 400|19|-|after the last heartbeat, interval 400 ms|4
keepalive|/keepalive?interval=100|--seconds 1 --interval 1000|0|-|heartbeats in 1 s|4
keepalive|/live|--seconds 5|10|-|not a keep-alive answer (Content-Type: multipart/x-mixed-replace|3
ROWS
)

failures=0
while IFS='|' read -r command target options expected frames text limit; do
  [[ -n $command ]] || continue
  begin=$(date +%s%N)
  set +e
  # shellcheck disable=SC2086 # the options are words
  "$tool" "$command" "$base$target" $options >"$work/out" 2>"$work/err"
  status=$?
  set -e
  took=$((($(date +%s%N) - begin) / 1000000))
  row="$command $target $options"
  problem=
  [[ $status -eq $expected ]] || problem="exit status $status, $expected expected"
  if [[ -z $problem && $frames != - ]]; then
    summary=$(grep -E '^tavrin: [0-9]+ frames' "$work/err" || true)
    [[ $summary == "tavrin: $frames frames,"* ]] || problem="summary '$summary', $frames frames expected"
  fi
  if [[ -z $problem ]] && ! grep -qF -- "$text" "$work/err"; then
    problem="no '$text' on standard error"
  fi
  if [[ -z $problem && $took -gt $((limit * 1000)) ]]; then
    problem="took $took ms, $limit s at most"
  fi
  if [[ -n $problem ]]; then
    echo "FAIL $row: $problem"
    sed 's/^/  | /' "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $row ($took ms)"
  fi
done <<<"$rows"
[[ $failures -eq 0 ]] || die "$failures rows failed"

# --json: each frame's arrival time (microseconds, monotonic and wall clock)
# and key-frame mark; the summary says why the stream ended.
"$tool" live "$base/live?frames=4&audio=1" --json >"$work/out" 2>/dev/null || die "--json run"
python3 -c '
import json, sys, time
lines = [json.loads(l) for l in open(sys.argv[1])]
frames = [l for l in lines if "frame" in l]
assert len(frames) == 8, len(frames)
steady = [f["arrivalSteady"] for f in frames]
assert steady == sorted(steady) and steady[0] > 0, steady
assert all(abs(f["arrivalWall"] / 1e6 - time.time()) < 60 for f in frames), frames[0]
assert all(f["keyFrame"] == (f["contentType"] == "image/jpeg") for f in frames), frames
assert lines[-1]["summary"]["end"] == "finished" and "reason" not in lines[-1]["summary"], lines[-1]
' "$work/out" || { cat "$work/out"; die "--json: arrival times, key frames, end"; }
set +e
"$tool" live "$base/live?close_after=2" --json >"$work/out" 2>/dev/null
set -e
python3 -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
summary = [l["summary"] for l in lines if "summary" in l][0]
assert summary["end"] == "failed" and summary["reason"] == "closed-by-peer", summary
assert lines[-1]["reason"] == "closed-by-peer", lines[-1]
' "$work/out" || { cat "$work/out"; die "--json: a failed end"; }
"$tool" --help | grep -q '19  no-heartbeat' || die "exit status 19 in the help"
echo "check-tool-cases: all good"
