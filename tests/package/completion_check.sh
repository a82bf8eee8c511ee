#!/usr/bin/env bash
# The bash completion offers every command and every option qzv's help lists, and no command qzv
# does not have.   completion_check.sh QZV COMPLETION_SCRIPT
set -euo pipefail
qzv=$1
script=$2
failed=0
listed=$(sed -n 's/^ *local commands="\(.*\)"$/\1/p' "$script")
actual=$("$qzv" --help | sed -n '/^Subcommands:/,$p' | sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p')
for c in $actual; do
  [[ " $listed " == *" $c "* ]] || { echo "completion lacks the command $c"; failed=1; }
done
for c in $listed; do
  [[ $'\n'$actual$'\n' == *$'\n'$c$'\n'* ]] || { echo "completion offers $c, which qzv does not have"; failed=1; }
done
for c in $actual; do
  offered=$(sed -n "s/^ *$c) options=\"\(.*\)\" ;;\$/\1/p" "$script")
  for o in $("$qzv" "$c" --help | sed -n '/^Options:/,/^$/p' | grep -oE -- '--[a-z0-9-]+' | sort -u); do
    [ "$o" = --help ] && continue
    [[ " $offered " == *" $o "* ]] || { echo "completion lacks $c $o"; failed=1; }
  done
done
exit $failed
