#!/usr/bin/env bash
# The dynamic symbol table of libtavrin.so holds the Tavrin class library and
# the C functions of the export list, and nothing else; in particular no
# C-linkage getpagesize or __sbrk that would replace the C library's.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
fail=0
for name in trace_set_log_callback log_err log_errx log_warn log_warnx log_msgx _log_debugx \
            _log_notagx tsd_key_create tsd_setspecific tsd_getspecific tsd_key_delete WriteToStderr; do
  grep -qx "$name" <<<"$symbols" || { echo "missing C export: $name"; fail=1; }
done
for name in getpagesize __sbrk; do
  if grep -qx "$name" <<<"$symbols"; then echo "unexpected C-linkage export: $name"; fail=1; fi
done
grep -q '^_ZN6Tavrin11getpagesizeEv$' <<<"$symbols" || { echo "missing Tavrin::getpagesize"; fail=1; }
# Anything that is neither Tavrin's (mangled names mention 6Tavrin) nor a known C export.
others=$(grep -v '6Tavrin' <<<"$symbols" | grep -vxE 'trace_set_log_callback|log_errx?|log_warnx?|log_msgx|_log_debugx|_log_notagx|tsd_[a-z_]+|WriteToStderr|CreateAllocator|CreateHolder' || true)
if [[ -n "$others" ]]; then echo "unexpected exports:"; echo "$others"; fail=1; fi
exit $fail
