#!/usr/bin/env bash
# The release: the Debian package and the Windows ZIPs, made by cpack and left in dist/, each
# checked as a user gets it.
#
#   bash scripts/release.sh
#       builds build/ and build-win/ where needed (nothing when scripts/test.sh and
#       scripts/test-windows.sh made them), then
#       dist/qzv_VERSION_ARCH.deb        lintian (no error), unpacked with dpkg-deb -x: qzv demo,
#                                        the package consumer (tests/package/run.cmake), the
#                                        GStreamer plug-in and the MLT producer found through
#                                        their links in GStreamer's and MLT's own folders
#       dist/qzv-VERSION-win64.zip       unzipped: its files, qzv.exe demo and the package
#       dist/qzv-VERSION-win64-debug.zip consumer under Wine; the debug ZIP holds the .debug files
#   QZV_RELEASE_REPRODUCE=dlls   also builds the two Windows DLLs again in a second folder and
#                                compares them byte for byte with build-win's (what CI runs)
#   QZV_RELEASE_REPRODUCE=all    also builds both platforms again in two fresh folders each and
#                                compares the .deb and both ZIPs byte for byte
#
# SOURCE_DATE_EPOCH is the commit's time unless set: every file's time in the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
reproduce=${QZV_RELEASE_REPRODUCE:-}
case "$reproduce" in "" | dlls | all) ;; *) echo "release: QZV_RELEASE_REPRODUCE is dlls or all" >&2; exit 2 ;; esac

build=${QZV_BUILD_DIR:-build}
wbuild=${QZV_WIN_BUILD_DIR:-build-win}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p dist

fail() { echo "release: $*" >&2; exit 1; }
step() { echo "== $*"; }

# A build folder's notices must be whole before anything is packaged from it.
notices_whole() {
  local missing
  missing=$(sed -n 's/^QZV_NOTICES_MISSING:INTERNAL=//p' "$1/CMakeCache.txt")
  [ -z "$missing" ] || fail "$1/THIRD-PARTY-NOTICES lacks licence texts: $missing"
}

# cpack in build folder $1; prints the packages it made.
package() {
  local dir
  dir=$(cd "$1" && pwd)
  rm -rf "$dir/packages"
  (cd "$dir" && cpack >cpack.log 2>&1) || { tail -30 "$dir/cpack.log" >&2; fail "cpack failed in $1"; }
  find "$dir/packages" -maxdepth 1 \( -name "*.deb" -o -name "*.zip" \) | sort
}


# ---- Debian -------------------------------------------------------------------------------------
step "Linux build ($build)"
bash scripts/build.sh >/dev/null
notices_whole "$build"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$(package "$build" | grep '\.deb$')
cp "$deb" dist/
deb=dist/$(basename "$deb")
step "$deb"
dpkg-deb -c "$deb" | awk '{print $3, $6, $7, $8}'

step "lintian $deb"
lintian --fail-on error "$deb" 2>&1 | tee "$work/lintian.txt" || fail "lintian finds errors in $deb"

step "unpacked $deb: qzv demo, the package consumer, the GStreamer plug-in"
root=$work/deb
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/qzv" --version
"$root/usr/bin/qzv" demo --dir "$work/deb-demo" >/dev/null || fail "qzv demo from the unpacked package failed"
cmake -DPREFIX="$root/usr" -DWORK="$work/deb-consumer" -DSOURCE="$top/tests/package/consumer" -DGENERATOR=Ninja \
      -DCXX="$(command -v g++)" -P tests/package/run.cmake || fail "the package consumer failed against $deb"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
gst_dir=$root/usr/lib/$multiarch/gstreamer-1.0
[ -L "$gst_dir/libgstqzv.so" ] && [ -e "$gst_dir/libgstqzv.so" ] || fail "no GStreamer plug-in in $gst_dir"
mlt_dir=$root/usr/lib/$multiarch/mlt-7
[ -L "$mlt_dir/libmltqzv.so" ] && [ -e "$mlt_dir/libmltqzv.so" ] || fail "no MLT producer in $mlt_dir"
GST_REGISTRY="$work/gst-registry.bin" GST_PLUGIN_PATH="$gst_dir" GST_PLUGIN_SYSTEM_PATH_1_0="" \
  timeout 120 gst-inspect-1.0 qzvdemux >"$work/gst-inspect.txt" 2>&1 </dev/null || { cat "$work/gst-inspect.txt"; fail "GStreamer does not find qzvdemux in $gst_dir"; }
GST_REGISTRY="$work/gst-registry.bin" GST_PLUGIN_PATH="$gst_dir" \
  timeout 120 gst-launch-1.0 -q filesrc location="$work/deb-demo/sample.qzv" ! qzvdemux name=d d.video_0 ! fakesink \
  >"$work/gst-launch.txt" 2>&1 </dev/null || { cat "$work/gst-launch.txt"; fail "GStreamer cannot play the demo sample through the packaged plug-in"; }

# MLT's folder as the package leaves it: the system's modules and the packaged producer's link.
mkdir -p "$work/mlt-repository"
ln -s "$(pkg-config --variable=moduledir mlt-framework-7)"/*.so "$work/mlt-repository/"
ln -sf "$mlt_dir/libmltqzv.so" "$work/mlt-repository/"
MLT_REPOSITORY="$work/mlt-repository" timeout 120 melt "qzv:$work/deb-demo/sample.qzv" -consumer null real_time=0 terminate_on_pause=1 \
  >"$work/melt.txt" 2>&1 </dev/null || { tail -20 "$work/melt.txt"; fail "melt cannot play the demo sample through the packaged producer"; }

# ---- Windows ------------------------------------------------------------------------------------
step "Windows build ($wbuild)"
bash scripts/build-windows.sh >/dev/null
notices_whole "$wbuild"
zips=$(package "$wbuild")
zip=$(echo "$zips" | grep -v -- '-debug\.zip$' | grep '\.zip$')
dzip=$(echo "$zips" | grep -- '-debug\.zip$')
[ -n "$zip" ] && [ -n "$dzip" ] || fail "cpack made no ZIP pair in $wbuild: $zips"
cp "$zip" "$dzip" dist/
zip=dist/$(basename "$zip")
dzip=dist/$(basename "$dzip")
[ "$(basename "$zip")" = "qzv-$version-win64.zip" ] || fail "unexpected name $zip"
step "$zip"
unzip -l "$zip"
step "$dzip"
unzip -l "$dzip"

step "unzipped $zip: qzv.exe demo and the package consumer under Wine"
unzip -q "$zip" -d "$work/win"
unzip -q "$dzip" -d "$work/win-debug"
wroot=$work/win/qzv-$version-win64
for f in bin/QZVReader_x64.dll bin/QZJPEG_x64.dll bin/qzv.exe bin/README.md bin/LICENSE bin/THIRD-PARTY-NOTICES \
         include/qzv/qzv.h include/qzv/abi.h lib/cmake/qzv/qzvConfig.cmake lib/pkgconfig/qzv.pc; do
  [ -f "$wroot/$f" ] || fail "$zip lacks $f"
done
for d in avformat avcodec avutil; do
  ls "$wroot"/bin/$d-*.dll >/dev/null 2>&1 || fail "$zip lacks FFmpeg's $d DLL"
done
if ls "$wroot"/bin/*.debug >/dev/null 2>&1; then fail "$zip holds debug files"; fi
for f in QZVReader_x64.dll QZJPEG_x64.dll qzv.exe; do
  [ -f "$work/win-debug/qzv-$version-win64/bin/$f.debug" ] || fail "$dzip lacks bin/$f.debug"
done
source scripts/wine-session.sh "$wbuild"
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT  # its trap and ours
mkdir -p "$work/win-demo"
(cd "$work/win-demo" && timeout 300 wine "$wroot/bin/qzv.exe" --version && timeout 300 wine "$wroot/bin/qzv.exe" demo --dir . >/dev/null) ||
  fail "qzv.exe demo from the unzipped package failed"
[ -f "$work/win-demo/sample.qzv" ] || fail "qzv.exe demo made no sample"
cmake -S tests/package/consumer -B "$work/win-consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
      -Dqzv_DIR="$wroot/lib/cmake/qzv" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/win-consumer" >/dev/null
(cd "$work/win-demo" && timeout 300 wine "$work/win-consumer/qzv_consumer.exe" sample.qzv) | tr -d '\r' | tee "$work/win-consumer.txt"
grep -q '^check sample.qzv: 0x00000000$' "$work/win-consumer.txt" || fail "the package consumer failed under Wine"

# ---- The same bytes from a second build ---------------------------------------------------------
configure_win() {  # configure_win FOLDER [CMAKE ARGS...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
        -DQZV_THIRDPARTY_PREFIX="$(cd "$wbuild/thirdparty/prefix" && pwd)" "$@" >/dev/null
}
if [ "$reproduce" = dlls ]; then
  step "the Windows DLLs built again in $wbuild-again"
  configure_win "$wbuild-again" -DQZV_BUILD_TESTS=OFF
  cmake --build "$wbuild-again" --parallel "$jobs" --target QZVReader_x64 QZJPEG_x64 >/dev/null
  for f in QZVReader_x64.dll QZJPEG_x64.dll QZVReader_x64.dll.debug QZJPEG_x64.dll.debug; do
    cmp "$wbuild/bin/$f" "$wbuild-again/bin/$f" || fail "$f differs between $wbuild and $wbuild-again"
    echo "same bytes: $f ($(stat -c %s "$wbuild/bin/$f") bytes)"
  done
elif [ "$reproduce" = all ]; then
  for n in 1 2; do
    step "everything built again in build-release-$n and build-win-release-$n"
    QZV_BUILD_DIR=build-release-$n QZV_CMAKE_ARGS="-DQZV_BUILD_TESTS=OFF -DQZV_BUILD_BENCH=OFF" \
      bash scripts/build.sh >/dev/null
    mkdir -p "$work/again-$n"
    cp $(package build-release-$n) "$work/again-$n/"
    configure_win "build-win-release-$n" -DQZV_BUILD_TESTS=OFF
    cmake --build "build-win-release-$n" --parallel "$jobs" >/dev/null
    cp $(package "build-win-release-$n") "$work/again-$n/"
  done
  for f in "$work"/again-1/*; do
    name=$(basename "$f")
    cmp "$f" "$work/again-2/$name" || fail "$name differs between the two builds"
    echo "same bytes: $name ($(stat -c %s "$f") bytes)"
  done
fi

step "dist/"
ls -l dist/
