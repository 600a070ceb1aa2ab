#!/usr/bin/env bash
# A program linked against the library sees the runtime instance start before
# main and end after it.
set -euo pipefail
out=$("$1")
first=$(sed -n 1p <<<"$out")
second=$(sed -n 2p <<<"$out")
last=$(tail -n 1 <<<"$out")
[[ "$first" == "APR Application Instance initiating ..." ]] || { echo "first line: $first"; exit 1; }
[[ "$second" == "APR Application Instance init done ..." ]] || { echo "second line: $second"; exit 1; }
[[ "$last" == "APR Application Instance fini done ..." ]] || { echo "last line: $last"; exit 1; }
