#!/usr/bin/env bash
# The documented environment switches, on a client that logs: the README
# program asking a port where nothing listens.
#   (unset)                 no start and stop lines in a client-layer program
#   TAVRIN_QUIET=0          the start and stop lines in any program
#   TAVRIN_QUIET=1          no start and stop lines on standard output
#   TAVRIN_LOG_LEVEL=warn   no "[msg]" lines from the default sink (the default
#                           of a client-layer program); =msg brings them
#   check-env-switches.sh <tavrin_first_frames>
set -euo pipefail
program=$1
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url=http://127.0.0.1:$port/live
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$program" "$url" >"$work/out" 2>"$work/err" || true
if grep -q '^APR Application Instance' "$work/out"; then echo "start or stop lines by default in a client program:"; cat "$work/out"; exit 1; fi
TAVRIN_QUIET=0 "$program" "$url" >"$work/out" 2>/dev/null || true
grep -q '^APR Application Instance init done \.\.\.$' "$work/out" || { echo "TAVRIN_QUIET=0: start line missing"; cat "$work/out"; exit 1; }
grep -q '^APR Application Instance fini done \.\.\.$' "$work/out" || { echo "TAVRIN_QUIET=0: stop line missing"; cat "$work/out"; exit 1; }
# A client-layer program: warnings and errors only by default; the level
# asked for brings the rest.
if grep -q '^\[msg\] ' "$work/err"; then echo "[msg] lines by default in a client program"; cat "$work/err"; exit 1; fi
grep -q 'connection refused' "$work/err" || { echo "no failure text"; cat "$work/err"; exit 1; }
TAVRIN_LOG_LEVEL=msg "$program" "$url" >"$work/out" 2>"$work/err" || true
grep -q '^\[msg\] ' "$work/err" || { echo "TAVRIN_LOG_LEVEL=msg: no [msg] line"; cat "$work/err"; exit 1; }

TAVRIN_QUIET=1 TAVRIN_LOG_LEVEL=warn "$program" "$url" >"$work/out" 2>"$work/err" || true
if [[ -s "$work/out" ]]; then echo "TAVRIN_QUIET=1: standard output not empty:"; cat "$work/out"; exit 1; fi
if grep -q '^\[msg\] ' "$work/err"; then echo "TAVRIN_LOG_LEVEL=warn let [msg] through"; exit 1; fi
grep -q 'connection refused' "$work/err" || { echo "the program's own message went missing"; exit 1; }
