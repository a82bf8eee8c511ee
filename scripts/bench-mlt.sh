#!/usr/bin/env bash
# melt rendering a 1080-line capture through the qzv producer against MLT's own avformat producer
# on the qzv remux MKV of the same capture (the same JPEG pictures, decoded by libavcodec's MJPEG
# decoder), to raw pictures thrown away (nut to /dev/null), on one core (QZV_BENCH_CPU, default
# the last, real_time=-1) and on four (QZV_BENCH_CPUS, default the last four, real_time=-4, as
# Shotcut exports), QZV_BENCH_ROUNDS (default 5) rounds taken in turn, medians of the wall clock.
# QZV_BENCH_MLT_FRAMES frames (default 250). Run by scripts/bench.sh; skipped without melt or
# without the producer (modules/mlt).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QZV_BENCH_BUILD_DIR:-build-bench}
cpu=${QZV_BENCH_CPU:-$(( $(nproc) - 1 ))}
cpus=${QZV_BENCH_CPUS:-$(( $(nproc) > 4 ? $(nproc) - 4 : 0 ))-$(( $(nproc) - 1 ))}
rounds=${QZV_BENCH_ROUNDS:-5}
if ! command -v melt >/dev/null || ! command -v ffmpeg >/dev/null; then
  echo "MLT: skipped (melt or ffmpeg missing; Debian: melt ffmpeg)"
  exit 0
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZV_BUILD_TESTS=OFF ${QZV_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target qzv mltqzv QZJPEG_x64 >&2 || true
if [ ! -f "$build/bin/mlt/libmltqzv.so" ]; then
  echo "MLT: skipped (the producer is not built: modules/mlt needs libmlt-dev)"
  exit 0
fi
frames=${QZV_BENCH_MLT_FRAMES:-250}
mlt=$(mktemp -d)
trap 'rm -rf "$mlt"' EXIT
# Camera-like material: a moving test picture with grain, 4:2:0, and the tone of qzv make.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=20:allf=t" -frames:v "$frames" \
  -pix_fmt yuv420p "$mlt/in.y4m"
"$build/bin/qzv" make "$mlt/cap.qzv" --from-y4m "$mlt/in.y4m" --force >/dev/null
rm -f "$mlt/in.y4m"
"$build/bin/qzv" remux "$mlt/cap.qzv" "$mlt/cap.mkv" >/dev/null 2>&1
eval "$("$build/bin/qzv" env)"
# Both producers render the capture's first frames at all before anything is timed.
for f in cap.qzv cap.mkv; do
  timeout 300 melt "$mlt/$f" out=9 -consumer avformat:"$mlt/check.nut" vcodec=rawvideo pix_fmt=yuv422p an=1 </dev/null >/dev/null 2>&1 || true
  n=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 "$mlt/check.nut" 2>/dev/null || true)
  if [ "$n" != 10 ]; then
    echo "MLT: melt did not render $f (${n:-no} frames of 10)" >&2
    exit 1
  fi
done
render() {  # render CPUS REAL_TIME FILE: seconds of wall clock
  local s e
  s=$(date +%s.%N)
  taskset -c "$1" timeout 600 melt "$3" -consumer avformat:/dev/null f=nut vcodec=rawvideo pix_fmt=yuv422p \
    acodec=pcm_s16le real_time="$2" </dev/null >/dev/null 2>&1
  e=$(date +%s.%N)
  echo "$e - $s" | bc
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo
echo "MLT: melt rendering $frames frames of 1920 x 1080 (medians of $rounds interleaved rounds, wall clock)"
for setup in "$cpu -1 one core" "$cpus -4 four cores"; do
  read -r cores rt label <<<"$setup"
  : >"$mlt/qzv.t"
  : >"$mlt/avformat.t"
  for _ in $(seq "$rounds"); do  # interleaved, in turn
    render "$cores" "$rt" "$mlt/cap.qzv" >>"$mlt/qzv.t"
    render "$cores" "$rt" "$mlt/cap.mkv" >>"$mlt/avformat.t"
  done
  q=$(median <"$mlt/qzv.t") a=$(median <"$mlt/avformat.t")
  printf '  %-11s (cpus %s, real_time=%s): qzv %.2f s (%.0f fps), avformat on the MKV %.2f s (%.0f fps): %.2fx (goal >= 1.3 on one core)\n' \
    "$label" "$cores" "$rt" "$q" "$(echo "$frames / $q" | bc -l)" "$a" "$(echo "$frames / $a" | bc -l)" "$(echo "$a / $q" | bc -l)"
done
