#!/usr/bin/env bash
# The Windows qzv.exe (under Wine) and the Linux qzv give the same results: the same files made,
# repaired, exported and pictured, byte for byte, the same standard output (line ends aside) and
# the same exit codes.
#
#   same_as_linux.sh LINUX_BIN_DIR WINDOWS_BIN_DIR
set -uo pipefail
linux=$(cd "$1" && pwd)/qzv
windows=$(cd "$2" && pwd)/qzv.exe
for f in "$linux" "$windows"; do
  [ -x "$f" ] || { echo "missing $f"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/linux" "$work/windows"

failures=0
fail() { echo "DIFFERENT: $*"; failures=$((failures + 1)); }

# Runs one qzv command line in both folders; compares exit codes and standard output.
both() {
  local name=$1; shift
  (cd "$work/linux" && "$linux" "$@" >"../$name.linux.out" 2>"../$name.linux.err" </dev/null)
  local lrc=$?
  (cd "$work/windows" && wine "$windows" "$@" 2>"../$name.windows.err" </dev/null | tr -d '\r' >"../$name.windows.out")
  local wrc=${PIPESTATUS[0]}
  [ "$lrc" -eq "$wrc" ] || fail "$name: exit $lrc on Linux, $wrc on Windows ($(head -c 300 "$work/$name.windows.err"))"
  cmp -s "$work/$name.linux.out" "$work/$name.windows.out" ||
    fail "$name: standard output: $(diff "$work/$name.linux.out" "$work/$name.windows.out" | head -5)"
}

# Like both, for a command whose standard output is binary data ("-" as the output): compared as
# it is, without removing carriage returns.
both_raw() {
  local name=$1; shift
  (cd "$work/linux" && "$linux" "$@" >"../$name.linux.out" 2>"../$name.linux.err" </dev/null)
  local lrc=$?
  (cd "$work/windows" && wine "$windows" "$@" >"../$name.windows.out" 2>"../$name.windows.err" </dev/null)
  local wrc=$?
  [ "$lrc" -eq "$wrc" ] || fail "$name: exit $lrc on Linux, $wrc on Windows ($(head -c 300 "$work/$name.windows.err"))"
  cmp -s "$work/$name.linux.out" "$work/$name.windows.out" ||
    fail "$name: standard output: $(cmp "$work/$name.linux.out" "$work/$name.windows.out" | head -1)"
}

same_file() {
  local f=$1
  [ -f "$work/linux/$f" ] || { fail "$f: not made on Linux"; return; }
  [ -f "$work/windows/$f" ] || { fail "$f: not made on Windows"; return; }
  cmp -s "$work/linux/$f" "$work/windows/$f" || fail "$f: $(cmp "$work/linux/$f" "$work/windows/$f" | head -1)"
}

both make-plain make plain.qzv --frames 12 --size 160x120
both make-fields make fields.qzv --frames 6 --size 176x144 --fields --chroma 422 --mask 1234ABCD --aspect 1.7777778
both make-444 make full.qzv --frames 4 --size 97x61 --chroma 444 --audio none
both make-torn make torn.qzv --frames 12 --size 160x120 --torn 30000
for f in plain.qzv fields.qzv full.qzv torn.qzv; do same_file "$f"; done

both check-plain check plain.qzv
both check-torn check torn.qzv
both info-plain info plain.qzv
both info-fields info fields.qzv
both info-json info --json fields.qzv
both info-torn info torn.qzv
both usage-error info
both version --version

cp "$work/linux/torn.qzv" "$work/linux/repaired.qzv"
cp "$work/windows/torn.qzv" "$work/windows/repaired.qzv"
both repair repair repaired.qzv --yes
both check-repaired check repaired.qzv
same_file repaired.qzv
same_file repaired.qzv.qzv-undo
both repair-copy repair torn.qzv --output copy.qzv
same_file copy.qzv
same_file torn.qzv
both undo repair --undo repaired.qzv
same_file repaired.qzv
cmp -s "$work/windows/repaired.qzv" "$work/windows/torn.qzv" || fail "undo: not the original on Windows"
both info-masked-fields info --json fields.qzv

both export-yv12 export plain.qzv --video plain.y4m
both export-yuy2 export plain.qzv --video plain-yuy2.y4m --format yuy2
both export-rgb export full.qzv --video full-rgb.y4m --format rgb24
both export-fields export fields.qzv --video fields.y4m --format yuy2
both export-audio export plain.qzv --audio plain.wav
both frame-plain frame plain.qzv --at 200 -o plain.png
both frame-fields frame fields.qzv --at 40 -o fields.png
both export-default-444 export full.qzv --video full.y4m
both frame-timecode frame plain.qzv --at 00:00:00.200 -o plain-timecode.png
both frame-negative frame plain.qzv --at -5 -o never.png
both frame-exists frame plain.qzv --at 200 -o plain.png
both sheet sheet plain.qzv -o sheet.png --count 5 --width 80
both sheet-fields sheet fields.qzv -o sheet-fields.png --count 4
for f in plain.y4m plain-yuy2.y4m full-rgb.y4m fields.y4m plain.wav plain.png fields.png full.y4m plain-timecode.png \
         sheet.png sheet-fields.png; do
  same_file "$f"
done
# Standard output as the output: the same bytes as the files.
both_raw pipe-video export fields.qzv --video -
both_raw pipe-audio export plain.qzv --audio -
both_raw pipe-frame frame plain.qzv --frame 5 -o -
both_raw pipe-sheet sheet full.qzv -o - --count 3
cmp -s "$work/pipe-audio.linux.out" "$work/linux/plain.wav" || fail "pipe-audio: not the exported WAV file"

if [ "$failures" -ne 0 ]; then
  echo
  echo "$failures difference(s) between the Linux and the Windows qzv"
  exit 1
fi
echo "the Linux and the Windows qzv agree on every command and every output byte"
