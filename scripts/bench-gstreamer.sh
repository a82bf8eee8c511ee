#!/usr/bin/env bash
# GStreamer playback of a 1080p capture: qzvdemux (the plug-in, TurboJPEG) against GStreamer's own
# route through the `qzv remux` MKV of the same capture (matroskademux ! jpegdec), decoding to
# fakesink as fast as it can, on one core (QZV_BENCH_CPU, default the last) and on four
# (QZV_BENCH_CPUS, default the last four). Material: QZV_BENCH_FRAMES (default 200) frames of
# ffmpeg's testsrc2 with noise, 4:2:0 at quality 85. Each figure is the best of
# QZV_BENCH_ROUNDS (default 5) runs, interleaved; a run includes gst-launch-1.0's start-up, which
# is measured as well and subtracted.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh ffmpeg util-linux gstreamer1.0-tools gstreamer1.0-plugins-good
build=${QZV_BUILD_DIR:-build}
cmake --build "$build" --parallel 6 --target qzv gstqzv QZJPEG_x64 >&2
cpu=${QZV_BENCH_CPU:-$(( $(nproc) - 1 ))}
cpus=${QZV_BENCH_CPUS:-$(( $(nproc) > 4 ? $(nproc) - 4 : 0 ))-$(( $(nproc) - 1 ))}
rounds=${QZV_BENCH_ROUNDS:-5}
frames=${QZV_BENCH_FRAMES:-200}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export GST_PLUGIN_PATH=$PWD/$build/bin/gstreamer GST_REGISTRY=$out/registry.bin
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
  -vf noise=alls=12:allf=t -pix_fmt yuv420p "$out/src.y4m"
"$build/bin/qzv" make "$out/hd.qzv" --from-y4m "$out/src.y4m" --audio none >&2
rm "$out/src.y4m"
"$build/bin/qzv" remux "$out/hd.qzv" "$out/hd.mkv" >&2

qzv="filesrc location=$out/hd.qzv ! qzvdemux ! fakesink"
mkv="filesrc location=$out/hd.mkv ! matroskademux ! jpegdec ! fakesink"
idle="fakesrc num-buffers=1 ! fakesink"
# Seconds of the best of the rounds: best CPUS NAME ENV PIPELINE
declare -A best
measure() {
  local cpus=$1 name=$2 env=$3 pipeline=$4 t0 t1 s
  t0=$(date +%s.%N)
  env $env taskset -c "$cpus" timeout 300 gst-launch-1.0 -q $pipeline >/dev/null
  t1=$(date +%s.%N)
  s=$(echo "$t1 - $t0" | bc -l)
  if [ -z "${best[$name]:-}" ] || [ "$(echo "$s < ${best[$name]}" | bc -l)" = 1 ]; then best[$name]=$s; fi
}
for ((r = 0; r < rounds; ++r)); do
  measure "$cpu" idle1 "" "$idle"
  measure "$cpu" qzv1 "QZV_DECODE_AHEAD=0" "$qzv"
  measure "$cpu" mkv1 "" "$mkv"
  measure "$cpus" idle4 "" "$idle"
  measure "$cpus" qzv4 "" "$qzv"
  measure "$cpus" mkv4 "" "$mkv"
done
fps() { echo "scale=1; $frames / (${best[$1]} - ${best[$2]})" | bc -l; }
q1=$(fps qzv1 idle1) m1=$(fps mkv1 idle1) q4=$(fps qzv4 idle4) m4=$(fps mkv4 idle4)
printf '%-40s %10s %10s %8s\n' "$frames frames 1920x1080 4:2:0" "qzvdemux" "mkv+jpegdec" "ratio"
printf '%-40s %10s %10s %8s\n' "one core (cpu $cpu), no decoding ahead" "$q1 fps" "$m1 fps" "$(echo "scale=2; $q1 / $m1" | bc -l)x"
printf '%-40s %10s %10s %8s\n' "four cores (cpus $cpus), decoding ahead" "$q4 fps" "$m4 fps" "$(echo "scale=2; $q4 / $m4" | bc -l)x"
