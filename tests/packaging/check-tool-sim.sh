#!/usr/bin/env bash
# The command-line tool's playback and keepalive commands against the
# recorder simulator: every part of a span, JSON lines that parse, the end of
# the span, a span cut short, heartbeats, a signed request, wrong credentials;
# then https against the simulator with --tls: verified live, playback, query
# and a signed request, and the exit statuses of refused certificates.
#   check-tool-sim.sh <tavrin tool> <tavrin-sim>
set -euo pipefail
tool=$1 sim=$2
work=$(mktemp -d)
simpid=
tlspid=
cleanup() {
  [[ -n $simpid ]] && kill "$simpid" 2>/dev/null
  [[ -n $tlspid ]] && kill "$tlspid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "check-tool-sim: $*"; exit 1; }

"$sim" --port 0 --rate 10 >"$work/sim.out" 2>/dev/null &
simpid=$!
for _ in $(seq 1 100); do grep -q listening "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^tavrin-sim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
[[ -n $port ]] || die "the simulator did not start"
base="http://admin@127.0.0.1:$port"
export TAVRIN_PASSWORD=admin

# A 3 s span at 10 frames per second: 30 frame files, JSON lines that parse.
"$tool" playback "$base/playback?start=5000&end=8000" --json --out "$work/span" >"$work/out" 2>"$work/err" ||
  { cat "$work/err"; die "playback failed"; }
python3 -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
frames = [l for l in lines if "frame" in l]
assert len(frames) == 30, len(frames)
assert [f["frame"] for f in frames] == list(range(1, 31))
assert lines[-1]["summary"]["end"] == "span complete", lines[-1]
' "$work/out" || die "playback JSON"
[[ $(ls "$work/span" | wc -l) -eq 30 ]] || die "30 frame files expected"

# Cut short after 4 parts: closed by the peer (7).
set +e
"$tool" playback "$base/playback?start=0&end=3000&close_after=4" >/dev/null 2>"$work/err"; status=$?
set -e
[[ $status -eq 7 ]] || { cat "$work/err"; die "cut span: status $status"; }

# Heartbeats every 200 ms for a second.
"$tool" keepalive "$base/keepalive?interval=200" --seconds 1 --json >"$work/out" 2>/dev/null || die "keepalive failed"
python3 -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
beats = [l["heartbeat"] for l in lines if "heartbeat" in l]
assert len(beats) >= 2 and beats == list(range(1, len(beats) + 1)), beats
assert lines[-1]["summary"]["heartbeats"] == len(beats)
' "$work/out" || { cat "$work/out"; die "keepalive JSON"; }

# The authentication-key request, then a signed request.
"$tool" auth --signed "$base/transactions" >"$work/out" 2>"$work/err" || { cat "$work/err"; die "auth --signed"; }
grep -q '^session key received (32 characters)$' "$work/out" || die "auth --signed: no key"
grep -q 'accepted (status 200)' "$work/out" || die "auth --signed: not accepted"

# Wrong credentials: 401 and its code (8), on every command.
for command in "playback $base/playback?start=0&end=1000" "keepalive $base/keepalive --seconds 2" \
  "auth --signed $base/transactions"; do
  set +e
  TAVRIN_PASSWORD=wrong "$tool" $command >/dev/null 2>"$work/err"; status=$?
  set -e
  [[ $status -eq 8 ]] || { cat "$work/err"; die "$command: status $status"; }
  grep -q 'wrong credentials' "$work/err" || die "$command: message"
done
# https: a throw-away CA and a certificate for localhost (not for 127.0.0.1).
key="openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
(cd "$work" && printf 'subjectAltName=DNS:localhost\n' >ext &&
  $key -x509 -keyout ca.key -out ca.pem -days 2 -subj '/CN=tool test CA' &&
  $key -keyout s.key -out s.csr -subj '/CN=localhost' &&
  openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -days 2 -extfile ext -out s.pem) \
  >/dev/null 2>&1 || die "openssl could not make certificates"
"$sim" --port 0 --rate 25 --tls "$work/s.pem" "$work/s.key" >"$work/tls.out" 2>/dev/null &
tlspid=$!
for _ in $(seq 1 100); do grep -q listening "$work/tls.out" 2>/dev/null && break; sleep 0.05; done
tlsport=$(sed -n 's/^tavrin-sim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/tls.out")
[[ -n $tlsport ]] || die "the TLS simulator did not start"
secure="https://admin@localhost:$tlsport"
"$tool" live "$secure/live" --cacert "$work/ca.pem" --frames 10 --json >"$work/out" 2>"$work/err" ||
  { cat "$work/err"; die "https live"; }
[[ $(grep -c '"frame"' "$work/out") -eq 10 ]] || die "https live: 10 frames expected"
"$tool" playback "$secure/playback?start=0&end=1000" --cacert "$work/ca.pem" >/dev/null 2>"$work/err" ||
  { cat "$work/err"; die "https playback"; }
"$tool" query --signed "$secure/transactions" --cacert "$work/ca.pem" >/dev/null 2>"$work/err" ||
  { cat "$work/err"; die "https signed query"; }
fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$work/s.pem" | sed 's/.*=//')
"$tool" live "$secure/live" --pin-sha256 "$fingerprint" --frames 3 >/dev/null 2>"$work/err" ||
  { cat "$work/err"; die "https pinned"; }
"$tool" live "$secure/live" --insecure --frames 3 >/dev/null 2>"$work/err" ||
  { cat "$work/err"; die "https insecure"; }
grep -q 'warning: --insecure' "$work/err" || die "--insecure: no warning"
# Refused: not trusted (21), another name (22), another pin (26).
for row in "21|$secure/live|" "22|https://admin@127.0.0.1:$tlsport/live|--cacert $work/ca.pem" \
  "26|$secure/live|--pin-sha256 ${fingerprint//[0-9]/0}"; do
  IFS='|' read -r expected url options <<<"$row"
  set +e
  "$tool" live "$url" $options --frames 3 >/dev/null 2>"$work/err"; status=$?
  set -e
  [[ $status -eq $expected ]] || { cat "$work/err"; die "$url $options: status $status, not $expected"; }
  grep -q 'TLS' "$work/err" || die "$url: no TLS in the message"
done
echo "check-tool-sim: all good"
