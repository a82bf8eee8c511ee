#!/usr/bin/env bash
# The MLT producer driven by the real melt: renders of captures made with qzv make, compared byte
# for byte with qzv export of the same frames in the same layout.
#
#   melt_test.sh CASE QZV WORKDIR
#
# CASE: render (three captures, video and audio), cuts (a three-cut project, then the same
# with real_time=-4), rates (profile rate unlike the capture's), torn (an interrupted capture),
# notqzv (a clear error), env (qzv env's folders). Exit 77 (skipped) when melt or ffmpeg is missing.
set -uo pipefail
case_name=$1 qzv=$(readlink -f "$2") work=$(readlink -m "$3")

for tool in melt ffmpeg ffprobe timeout; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (Debian: melt ffmpeg)"
    exit 77
  fi
done
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
eval "$("$qzv" env)" || { echo "FAIL: qzv env"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# melt under a timeout; a start-up that hangs (seen once in eight runs) is tried once more.
# MELT_PRELOAD: libraries melt is started with (the sanitizers' runtimes in a sanitizer build,
# whose modules melt could not load otherwise); a sanitizer's report makes melt exit non-zero.
melt_run() {
  local log=$1; shift
  LD_PRELOAD=${MELT_PRELOAD:-} timeout 300 melt "$@" >"$log" 2>&1 </dev/null
  local rc=$?
  if [ $rc -eq 124 ]; then
    echo "note: melt timed out, once more: melt $*"
    LD_PRELOAD=${MELT_PRELOAD:-} timeout 300 melt "$@" >"$log" 2>&1 </dev/null
    rc=$?
  fi
  return $rc
}

# What every render writes: raw pictures in PIXFMT and 16-bit PCM, full range kept; synchronous
# unless EXTRA says otherwise (melt's default real_time=1 drops frames on a busy machine).
consumer() { echo "-consumer avformat:$1 vcodec=rawvideo pix_fmt=$2 acodec=pcm_s16le color_range=pc real_time=0 $3"; }
video_of() { timeout 60 ffmpeg -nostdin -v error -y -i "$1" -map 0:v -c copy -f rawvideo "$2"; }
audio_of() { timeout 60 ffmpeg -nostdin -v error -y -i "$1" -map 0:a -c copy -f s16le "$2"; }
same() {  # same FILE REFERENCE WHAT
  if [ ! -s "$1" ] || ! cmp -s "$1" "$2"; then
    grep -h -A12 -E "ERROR: AddressSanitizer|runtime error" ./*.log 2>/dev/null | head -40
    fail "$3: $(cmp "$1" "$2" 2>&1 | head -1) ($(stat -c %s "$1" 2>/dev/null || echo no) vs $(stat -c %s "$2") bytes)"
  else
    echo "ok: $3 ($(stat -c %s "$1") bytes the same)"
  fi
}
# The frames of a capture exported as raw pictures (Y4M without its headers) and PCM.
reference() {  # reference QZV FORMAT -> QZV.FORMAT.yuv, QZV.pcm
  "$qzv" export "$1" --video "$1.$2.y4m" --format "$2" --force 2>/dev/null || fail "qzv export $1 --format $2"
  timeout 60 ffmpeg -nostdin -v error -y -i "$1.$2.y4m" -c copy -f rawvideo "$1.$2.yuv"
  if [ ! -f "$1.pcm" ]; then
    "$qzv" export "$1" --audio "$1.wav" --force 2>/dev/null || fail "qzv export $1 --audio"
    timeout 60 ffmpeg -nostdin -v error -y -i "$1.wav" -c copy -f s16le "$1.pcm"
  fi
}
frames() {  # frames FILE FRAMEBYTES FIRST COUNT: those frames of a raw file
  dd if="$1" bs="$2" skip="$3" count="$4" status=none
}

case $case_name in
render)
  # capture, layout compared (yv12 as yuv420p, yuy2 as yuv422p), consumer property, what ffprobe
  # shows of the render (_ for a space). MLT carries pictures as yuv422 by default: a 4:2:0
  # capture comes through it exactly, each chroma row serving two lines, in both layouts. The
  # odd size is compared as 4:2:2 only: MLT's 4:2:2-to-4:2:0 step (swscale) averages the last
  # chroma row of an odd height with nothing.
  "$qzv" make p420.qzv --frames 30 --force >/dev/null
  "$qzv" make fields422.qzv --frames 20 --size 720x576 --fields --chroma 422 --mask 5A5AA5A5 --aspect 1.7777778 --force >/dev/null
  "$qzv" make odd.qzv --frames 12 --size 350x197 --fps 30 --force >/dev/null
  while read -r name format pixfmt extra probe; do
    reference "$name.qzv" "$format"
    melt_run "$name.log" "$name.qzv" $(consumer "$name.nut" "$pixfmt" "$extra") || fail "$name: melt exited $?"
    video_of "$name.nut" "$name.yuv"
    audio_of "$name.nut" "$name.pcm"
    same "$name.yuv" "$name.qzv.$format.yuv" "$name: video as $pixfmt"
    same "$name.pcm" "$name.qzv.pcm" "$name: audio"
    # The automatic profile took size, rate and sample aspect from the producer.
    probe=${probe//_/ }
    probed=$(timeout 60 ffprobe -hide_banner "$name.nut" 2>&1 </dev/null)
    grep -q -- "$probe" <<<"$probed" || fail "$name: ffprobe does not show '$probe': $(grep Video <<<"$probed")"
  done <<'CASES'
p420 yv12 yuv420p top_field_first=0 320x240,_SAR_1:1_DAR_4:3,_25_fps
p420 yuy2 yuv422p top_field_first=0 320x240,_SAR_1:1_DAR_4:3,_25_fps
fields422 yuy2 yuv422p top_field_first=1 720x576,_SAR_64:45_DAR_16:9,_25_fps
odd yuy2 yuv422p top_field_first=0 350x197,_SAR_1:1_DAR_350:197,_30_fps
CASES
  # What the producer says of itself (meta.media.*, which the editors show and the automatic
  # profile is made from), as melt's XML consumer writes it.
  while read -r name property value; do
    [ -f "$name.mlt" ] || melt_run "$name.xml.log" "$name.qzv" -consumer "xml:$name.mlt" || fail "$name: melt -consumer xml exited $?"
    grep -q "<property name=\"$property\">$value</property>" "$name.mlt" ||
      fail "$name: $property is not $value: $(grep -o "<property name=\"$property\">[^<]*" "$name.mlt")"
  done <<'CASES'
fields422 meta.media.progressive 0
fields422 meta.media.top_field_first 1
fields422 meta.media.sample_aspect_num 64
fields422 meta.media.sample_aspect_den 45
fields422 meta.media.frame_rate_num 25
fields422 meta.media.1.codec.sample_rate 48000
fields422 seekable 1
fields422 length 20
p420 meta.media.progressive 1
p420 meta.media.top_field_first 0
odd meta.media.frame_rate_num 30
odd meta.media.width 350
odd meta.media.height 197
CASES
  ;;
cuts)
  # Two captures of one size, three cuts with in and out points: 20-29 of A, 5-9 of B, 0-4 of A.
  "$qzv" make a.qzv --frames 30 --force >/dev/null
  "$qzv" make b.qzv --frames 12 --quality 40 --force >/dev/null
  reference a.qzv yuy2
  reference b.qzv yuy2
  cat >cuts.mlt <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<mlt>
  <profile width="320" height="240" frame_rate_num="25" frame_rate_den="1" progressive="1" sample_aspect_num="1"
           sample_aspect_den="1" display_aspect_num="4" display_aspect_den="3" colorspace="601"/>
  <producer id="a"><property name="resource">a.qzv</property><property name="mlt_service">qzv</property></producer>
  <producer id="b"><property name="resource">b.qzv</property><property name="mlt_service">qzv</property></producer>
  <playlist id="main">
    <entry producer="a" in="20" out="29"/>
    <entry producer="b" in="5" out="9"/>
    <entry producer="a" in="0" out="4"/>
  </playlist>
</mlt>
XML
  F=$((320 * 240 * 2)) S=$((1920 * 4))
  { frames a.qzv.yuy2.yuv $F 20 10; frames b.qzv.yuy2.yuv $F 5 5; frames a.qzv.yuy2.yuv $F 0 5; } >cuts.ref.yuv
  { frames a.qzv.pcm $S 20 10; frames b.qzv.pcm $S 5 5; frames a.qzv.pcm $S 0 5; } >cuts.ref.pcm
  # Synchronous, then four image threads at once and audio from a fifth (Shotcut's export), twice.
  for rt in 0 -4 -4; do
    melt_run "cuts$rt.log" cuts.mlt $(consumer "cuts$rt.nut" yuv422p "real_time=$rt") || fail "cuts real_time=$rt: melt exited $?"
    video_of "cuts$rt.nut" "cuts$rt.yuv"
    audio_of "cuts$rt.nut" "cuts$rt.pcm"
    same "cuts$rt.yuv" cuts.ref.yuv "three cuts, real_time=$rt: video"
    same "cuts$rt.pcm" cuts.ref.pcm "three cuts, real_time=$rt: audio"
  done
  # In and out points on the clip itself: frames 20-29.
  melt_run inout.log a.qzv in=20 out=29 $(consumer inout.nut yuv422p "") || fail "in=20 out=29: melt exited $?"
  video_of inout.nut inout.yuv
  audio_of inout.nut inout.pcm
  same inout.yuv <(frames a.qzv.yuy2.yuv $F 20 10) "in=20 out=29: video"
  same inout.pcm <(frames a.qzv.pcm $S 20 10) "in=20 out=29: audio"
  # The same as a chain (how Kdenlive's projects hold their clips).
  melt_run chain.log -chain a.qzv in=20 out=29 $(consumer chain.nut yuv422p "") || fail "-chain: melt exited $?"
  video_of chain.nut chain.yuv
  same chain.yuv <(frames a.qzv.yuy2.yuv $F 20 10) "a chain with in=20 out=29: video"
  # The field-coded 720 x 576 capture with four image threads, against the one-thread render.
  "$qzv" make pal.qzv --frames 25 --size 720x576 --fields --chroma 422 --force >/dev/null
  for rt in 0 -4; do
    melt_run "pal$rt.log" pal.qzv $(consumer "pal$rt.nut" yuv422p "real_time=$rt top_field_first=1") || fail "pal real_time=$rt: melt exited $?"
    video_of "pal$rt.nut" "pal$rt.yuv"
  done
  same pal-4.yuv pal0.yuv "field-coded capture, real_time=-4 against real_time=0"
  ;;
rates)
  # A 25 fps capture in a 50 fps profile shows each frame twice (and the same audio); a 30 fps
  # capture in a 25 fps profile shows frame floor(k * 30 / 25) at k.
  "$qzv" make c25.qzv --frames 20 --force >/dev/null
  "$qzv" make c30.qzv --frames 30 --fps 30 --force >/dev/null
  reference c25.qzv yuy2
  reference c30.qzv yuy2
  F=$((320 * 240 * 2))
  for fps in 50 25; do
    printf 'description=test\nframe_rate_num=%s\nframe_rate_den=1\nwidth=320\nheight=240\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=4\ndisplay_aspect_den=3\ncolorspace=601\n' "$fps" >"profile$fps"
  done
  melt_run r50.log -profile "$work/profile50" c25.qzv $(consumer r50.nut yuv422p "") || fail "50 fps profile: melt exited $?"
  video_of r50.nut r50.yuv
  audio_of r50.nut r50.pcm
  for k in $(seq 0 39); do frames c25.qzv.yuy2.yuv $F $((k / 2)) 1; done >r50.ref
  same r50.yuv r50.ref "25 fps capture in a 50 fps profile: video"
  same r50.pcm c25.qzv.pcm "25 fps capture in a 50 fps profile: audio"
  melt_run r25.log -profile "$work/profile25" c30.qzv $(consumer r25.nut yuv422p "") || fail "25 fps profile: melt exited $?"
  video_of r25.nut r25.yuv
  audio_of r25.nut r25.pcm
  for k in $(seq 0 24); do frames c30.qzv.yuy2.yuv $F $((k * 30 / 25)) 1; done >r25.ref
  same r25.yuv r25.ref "30 fps capture in a 25 fps profile: video"
  same r25.pcm c30.qzv.pcm "30 fps capture in a 25 fps profile: audio"
  ;;
torn)
  # An interrupted capture opens with its table rebuilt in memory; the file keeps every byte and
  # the log says how to repair it. Its frames are those of the whole capture it was cut from.
  "$qzv" make whole.qzv --frames 30 --force >/dev/null
  "$qzv" make torn.qzv --frames 30 --torn 200000 --force >/dev/null
  cp torn.qzv torn.copy
  reference whole.qzv yuy2
  melt_run torn.log torn.qzv $(consumer torn.nut yuv422p "") || fail "torn: melt exited $?"
  cmp -s torn.qzv torn.copy || fail "torn: melt changed the capture"
  grep -q "qzv repair torn.qzv" torn.log || fail "torn: no log line naming qzv repair: $(grep qzv torn.log)"
  video_of torn.nut torn.yuv
  n=$(($(stat -c %s torn.yuv) / (320 * 240 * 2)))
  [ "$n" -gt 0 ] || fail "torn: no frames rendered"
  frames whole.qzv.yuy2.yuv $((320 * 240 * 2)) 0 "$n" >torn.ref
  same torn.yuv torn.ref "torn capture: its $n frames"
  ;;
notqzv)
  # Not a QZV file, a missing file, a QZV root and nothing else: an MLT error naming the file.
  printf 'RIFF\0\0\0\0AVI LIST' >riff.qzv
  head -c 4096 /dev/zero >zeros.qzv
  "$qzv" make ok.qzv --frames 3 --force >/dev/null
  head -c 24 ok.qzv >rootonly.qzv
  while read -r file expect; do
    melt_run "$file.log" "qzv:$file" -consumer null
    grep -q "qzv: $file: $expect" "$file.log" || fail "$file: no 'qzv: $file: $expect' in: $(grep -m3 . "$file.log")"
  done <<'CASES'
riff.qzv not a QZV file
zeros.qzv not a QZV file
missing.qzv no such file
rootonly.qzv the plug-in cannot read its frames
CASES
  ;;
env)
  # The folders qzv env keeps: every system module linked plus ours, every data folder, and a
  # loader.dict of its own with *.qzv=qzv before the catch-all rule; a second run changes nothing.
  repo=$MLT_REPOSITORY data=$MLT_DATA
  case $repo in "$(dirname "$qzv")"/mlt/*) ;; *) fail "MLT_REPOSITORY $repo is not under $(dirname "$qzv")/mlt" ;; esac
  [ "$(readlink -f "$repo/libmltqzv.so")" = "$(readlink -f "$(dirname "$qzv")/mlt/libmltqzv.so")" ] || fail "no link to libmltqzv.so in $repo"
  for f in "$repo"/*.so; do [ -e "$f" ] || fail "dangling module link $f"; done
  [ -e "$repo/libmltcore.so" ] && [ -e "$repo/libmltavformat.so" ] || fail "system modules not linked into $repo"
  [ -d "$data/profiles" ] && [ -e "$data/core/loader.ini" ] || fail "system data not linked into $data"
  grep -qx '\*\.qzv=qzv' <<<"$(tail -2 "$data/core/loader.dict" | head -1)" || fail "loader.dict: $(tail -2 "$data/core/loader.dict")"
  [ "$(grep -c '^\*\.qzv=' "$data/core/loader.dict")" = 1 ] || fail "loader.dict holds *.qzv more than once"
  before=$(cd "$(dirname "$repo")" && find . -printf '%p %l\n' | sort | md5sum)
  second=$("$qzv" env) || fail "second qzv env"
  after=$(cd "$(dirname "$repo")" && find . -printf '%p %l\n' | sort | md5sum)
  [ "$before" = "$after" ] || fail "a second qzv env changed the folders"
  grep -q "^export MLT_REPOSITORY='$repo'$" <<<"$second" || fail "second qzv env: $second"
  # GST_PLUGIN_PATH only where the GStreamer plug-in is beside the plug-in's folder, in front of
  # what the variable held, once; nothing at all beside it is an error.
  mkdir -p fake/gstreamer empty
  : >fake/gstreamer/libgstqzv.so
  gst=$(GST_PLUGIN_PATH="/a:$work/fake/gstreamer:/b" "$qzv" env --plugin "$work/fake/QZVReader_x64.so") || fail "qzv env with a GStreamer plug-in"
  [ "$gst" = "export GST_PLUGIN_PATH='$work/fake/gstreamer:/a:/b'" ] || fail "qzv env with a GStreamer plug-in printed: $gst"
  if none=$("$qzv" env --plugin "$work/empty/QZVReader_x64.so" 2>&1); then fail "qzv env without modules succeeded: $none"; fi
  grep -q "^qzv: no MLT producer" <<<"$none" || fail "qzv env without modules: $none"
  [ -z "$(ls -A empty)" ] || fail "qzv env without modules wrote into $work/empty"
  # Through the loader (melt FILE.qzv), the producer is qzv.
  "$qzv" make plain.qzv --frames 5 --force >/dev/null
  melt_run plain.log plain.qzv -consumer xml:plain.mlt || fail "melt plain.qzv: exited $?"
  grep -q '<property name="mlt_service">qzv</property>' plain.mlt || fail "melt plain.qzv did not use the qzv producer"
  grep -q '<property name="length">5</property>' plain.mlt || fail "length is not 5 in $(grep length plain.mlt)"
  ;;
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac
[ $failures -eq 0 ] || { echo "$failures failure(s) in $case_name"; exit 1; }
echo "all passed: $case_name"
