#!/bin/sh
# Writes a program's man page from its --help with help2man, compressed the
# way Debian wants it (gzip -9n: no name, no time stamp). Each subcommand
# named after the output file gets a section with its own --help (without the
# exit status table, which the main page already has).
#
#   make-man-page.sh <program> <name> <version> <one-line description> <out.1.gz> [subcommand...]
#
# The program runs under its installed name (from a folder put first in PATH),
# so the usage lines say "tavrin", not the build path; TAVRIN_QUIET keeps the
# library's start and stop lines out of the text.
set -eu
program=$1 name=$2 version=$3 description=$4 out=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$(realpath "$program")" "$work/bin/$name"
PATH="$work/bin:$PATH"
TAVRIN_QUIET=1
export PATH TAVRIN_QUIET

include=
if [ $# -gt 0 ]; then
  include="--include=$work/include"
  echo '[COMMANDS]' >"$work/include"
  for command in "$@"; do
    printf '.SS "%s %s"\n.nf\n' "$name" "$command" >>"$work/include"
    # roff: a backslash is written \e, a line starting with . or ' is escaped.
    "$name" "$command" --help | sed -e '/^Exit status:/,$d' -e 's/\\/\\e/g' -e "s/^[.']/\\\\\\&&/" \
      >>"$work/include"
    printf '.fi\n' >>"$work/include"
  done
fi

help2man --no-info --version-string="$version" --name="$description" \
  ${include:+"$include"} --output="$work/$name.1" "$name"
gzip -9n <"$work/$name.1" >"$out"
