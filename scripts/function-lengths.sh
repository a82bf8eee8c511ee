#!/usr/bin/env bash
# The longest functions of the folders given (default: tools toolkit), in lines from the line of
# the definition to its closing brace, longest first; a lambda is counted as a function of its
# own (named __anon...). Needs Universal Ctags (Debian: universal-ctags).
#   bash scripts/function-lengths.sh [-n COUNT] [FOLDER...]
set -euo pipefail
cd "$(dirname "$0")/.."
count=20
if [ "${1:-}" = "-n" ]; then count=$2; shift 2; fi
[ $# -gt 0 ] || set -- tools toolkit
command -v ctags >/dev/null || { echo "function-lengths: needs Universal Ctags (universal-ctags)" >&2; exit 1; }
ctags -R --languages=C++ --c++-kinds=f --fields=+ne -o - "$@" |
  awk -F'\t' '{ l = 0; e = 0
                for (i = 4; i <= NF; i++) { if ($i ~ /^line:/) l = substr($i, 6); if ($i ~ /^end:/) e = substr($i, 5) }
                if (e > 0) printf "%5d  %s  %s:%d\n", e - l + 1, $1, $2, l }' |
  sort -rn | head -n "$count"
