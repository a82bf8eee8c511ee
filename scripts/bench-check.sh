#!/usr/bin/env bash
# qzv check --frames of a 1080-line capture against ffmpeg decoding the same pictures from the
# qzv remux MKV of it (`ffmpeg -v error -i same.mkv -f null -`: every packet decoded and thrown
# away), on one core (QZV_BENCH_CPU, default the last; the plug-in on the host's thread,
# QZV_DECODE_AHEAD=0) and on four (QZV_BENCH_CPUS, default the last four; the plug-in's own
# number of decode-ahead workers, as a user gets it), QZV_BENCH_ROUNDS (default 5) rounds taken
# in turn, medians of the wall clock.
# The capture is made at run time: ffmpeg encodes QZV_BENCH_CHECK_FRAMES (default 250) frames of
# a moving test picture with grain as 4:2:2 MJPEG with 48 kHz stereo PCM into an MKV, and
# `qzv make --from` takes its pictures and samples into a capture. Run by scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QZV_BENCH_BUILD_DIR:-build-bench}
cpu=${QZV_BENCH_CPU:-$(( $(nproc) - 1 ))}
cpus=${QZV_BENCH_CPUS:-$(( $(nproc) > 4 ? $(nproc) - 4 : 0 ))-$(( $(nproc) - 1 ))}
rounds=${QZV_BENCH_ROUNDS:-5}
frames=${QZV_BENCH_CHECK_FRAMES:-250}
if ! command -v ffmpeg >/dev/null; then
  echo "check --frames: skipped (ffmpeg missing; Debian: ffmpeg)"
  exit 0
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZV_BUILD_TESTS=OFF ${QZV_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target qzv QZVReader_x64 QZJPEG_x64 >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
timeout 600 ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=20:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -frames:v "$frames" -t "$(echo "$frames / 25" | bc -l)" \
  -c:v mjpeg -pix_fmt yuvj422p -q:v 3 -c:a pcm_s16le -ac 2 "$work/src.mkv"
"$build/bin/qzv" make --from "$work/src.mkv" "$work/cap.qzv" >/dev/null
"$build/bin/qzv" remux "$work/cap.qzv" "$work/same.mkv" >/dev/null 2>&1
rm -f "$work/src.mkv"
# Both read every frame at all before anything is timed.
"$build/bin/qzv" check --frames "$work/cap.qzv" >/dev/null
timeout 600 ffmpeg -nostdin -v error -i "$work/same.mkv" -f null - </dev/null
seconds() {  # seconds CPUS COMMAND...: the wall clock of one run
  local s e
  s=$(date +%s.%N)
  taskset -c "$@" >/dev/null </dev/null
  e=$(date +%s.%N)
  echo "$e - $s" | bc
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo
echo "check --frames: $frames frames of 1920 x 1080 4:2:2 with audio (medians of $rounds interleaved rounds, wall clock)"
for setup in "$cpu 0 one core 1.2" "$cpus default four cores 3"; do
  read -r cores workers label label2 goal <<<"$setup"
  : >"$work/qzv.t"
  : >"$work/ffmpeg.t"
  for _ in $(seq "$rounds"); do  # interleaved, in turn
    if [ "$workers" = default ]; then
      seconds "$cores" env -u QZV_DECODE_AHEAD "$build/bin/qzv" check --frames "$work/cap.qzv" >>"$work/qzv.t"
    else
      seconds "$cores" env QZV_DECODE_AHEAD="$workers" "$build/bin/qzv" check --frames "$work/cap.qzv" >>"$work/qzv.t"
    fi
    seconds "$cores" ffmpeg -nostdin -v error -i "$work/same.mkv" -f null - >>"$work/ffmpeg.t"
  done
  q=$(median <"$work/qzv.t") f=$(median <"$work/ffmpeg.t")
  printf '  %-10s (cpus %s, %s workers): qzv check --frames %.2f s (%.0f fps), ffmpeg on the MKV %.2f s (%.0f fps): %.2fx (goal >= %s)\n' \
    "$label $label2" "$cores" "$workers" "$q" "$(echo "$frames / $q" | bc -l)" "$f" "$(echo "$frames / $f" | bc -l)" \
    "$(echo "$f / $q" | bc -l)" "$goal"
done
