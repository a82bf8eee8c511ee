#!/bin/sh
# Linker launcher of the shipped Windows modules: runs the link, then keeps the output's debug
# information in <output>.debug beside it and strips it from the output, which names the .debug
# file in a .gnu_debuglink section.
#   link-keep-debug.sh <objcopy> <link command...>
set -e
objcopy=$1
shift
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
if [ -z "$out" ]; then
  echo "link-keep-debug.sh: the link command names no output (-o)" >&2
  exit 1
fi
"$@"
cd "$(dirname "$out")"
name=$(basename "$out")
# objcopy writes the time of its own run into the PE header unless SOURCE_DATE_EPOCH names one:
# 0, as the link (--no-insert-timestamp) left it, so that two builds give the same bytes.
export SOURCE_DATE_EPOCH=0
"$objcopy" --only-keep-debug "$name" "$name.debug"
"$objcopy" --strip-debug --add-gnu-debuglink="$name.debug" "$name"
