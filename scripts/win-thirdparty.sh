#!/usr/bin/env bash
# Cross-builds the libraries the Windows modules link statically, from Debian's source packages
# with Debian's patches applied: libjpeg-turbo (TurboJPEG, SIMD through nasm) for the codec module
# and the tool, libpng (over Debian's mingw-w64 zlib) for the tool's PNG writer, and a minimal
# FFmpeg (libavformat, libavcodec, libavutil with only the muxers, demuxers and decoders qzv remux,
# qzv make --from and their tests use) for the tool, as DLLs (PREFIX/bin) shipped beside qzv.exe,
# so that a user can replace them.
#
#   bash scripts/win-thirdparty.sh PREFIX
#
# Sources, builds and the install go under PREFIX/.. (src/, build/) and PREFIX. A library whose
# stamp file in PREFIX names the same source version is not built again.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
prefix=${1:?usage: win-thirdparty.sh PREFIX}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)  # a Unix path: libjpeg-turbo takes a relative one for c:/...
work=$(dirname "$prefix")
toolchain=$top/cmake/mingw-w64-x86_64.cmake
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

bash scripts/deps.sh cmake ninja-build g++-mingw-w64-x86-64-posix nasm dpkg-dev libz-mingw-w64-dev

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# apt-get source needs deb-src entries: the same archives the machine installs from.
ensure_deb_src() {
  [ -n "$(apt-cache showsrc libjpeg-turbo 2>/dev/null | head -1)" ] && return 0
  local added=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    case "$f" in *qzv-deb-src*) continue ;; esac
    if grep -q '^Types:.*\bdeb\b' "$f" && ! grep -q '^Types:.*deb-src' "$f"; then
      sed -E 's/^Types:.*/Types: deb-src/' "$f" | $sudo tee "/etc/apt/sources.list.d/qzv-deb-src-$(basename "$f")" >/dev/null
      added=1
    fi
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee /etc/apt/sources.list.d/qzv-deb-src.list >/dev/null
    added=1
  fi
  [ "$added" -eq 1 ] || { echo "win-thirdparty: no apt source to add a deb-src entry for" >&2; exit 1; }
  $sudo apt-get update -qq
}

# Unpacks Debian's source package $1 (patches applied) into $work/src and prints its folder.
# Versions are tried newest first: an archive index may name a version its pool no longer has.
fetch_source() {
  local pkg=$1 dl=$work/src/$1
  if [ -f "$dl/.unpacked" ]; then cat "$dl/.unpacked"; return 0; fi
  rm -rf "$dl"
  mkdir -p "$dl"
  local v ok=0
  for v in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -urV); do
    if (cd "$dl" && apt-get source --download-only -qq "$pkg=$v" >/dev/null 2>&1); then ok=1; break; fi
    rm -f "$dl"/*
  done
  [ "$ok" -eq 1 ] || { echo "win-thirdparty: could not download the source package $pkg" >&2; exit 1; }
  local dsc
  dsc=$(ls "$dl"/*.dsc | head -1)
  # apt-get has checked every file against the signed archive index; dpkg-source has no keyring
  # for the uploader signature and would only warn.
  (cd "$dl" && dpkg-source -x "$dsc" tree >"$dl/unpack.log" 2>&1)
  echo "$dl/tree" > "$dl/.unpacked"
  echo "$dl/tree"
}

# Builds and installs one CMake project into the prefix unless its stamp names the same source.
build_cmake() {
  local name=$1 source=$2; shift 2
  local stamp=$prefix/.stamp-$name version
  version=$(cd "$source" && dpkg-parsechangelog -S Version 2>/dev/null || echo unknown)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then return 0; fi
  echo "win-thirdparty: building $name $version"
  local b=$work/build/$name
  rm -rf "$b"
  cmake -S "$source" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$work/build/$name.log" 2>&1 ||
    { tail -30 "$work/build/$name.log" >&2; exit 1; }
  cmake --build "$b" --parallel "$jobs" >>"$work/build/$name.log" 2>&1 ||
    { tail -30 "$work/build/$name.log" >&2; exit 1; }
  cmake --install "$b" >>"$work/build/$name.log" 2>&1 || { tail -30 "$work/build/$name.log" >&2; exit 1; }
  echo "$version" > "$stamp"
}

# FFmpeg's own configure, as DLLs (avformat-N.dll, avcodec-N.dll, avutil-N.dll in PREFIX/bin, import
# libraries in PREFIX/lib; the C runtime support linked in), everything off but what remux and make --from use: the Matroska,
# AVI and QuickTime muxers and demuxers (and Y4M, to name the codec of a file it cannot take), the
# file and pipe protocols, the MJPEG parser and decoder and the PCM decoders (the tests decode).
build_ffmpeg() {
  local source=$1 stamp=$prefix/.stamp-ffmpeg version
  version="$(cd "$source" && dpkg-parsechangelog -S Version 2>/dev/null || echo unknown) shared"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then return 0; fi
  echo "win-thirdparty: building ffmpeg $version"
  local b=$work/build/ffmpeg log=$work/build/ffmpeg.log
  rm -rf "$b"
  mkdir -p "$b"
  # A static build from before leaves its archives, which a link would take instead of the DLLs.
  rm -f "$prefix"/lib/libav{format,codec,util}.a
  (cd "$b" && "$source/configure" --prefix="$prefix" --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
      --cross-prefix=x86_64-w64-mingw32- --cc=x86_64-w64-mingw32-gcc-posix --cxx=x86_64-w64-mingw32-g++-posix \
      --enable-shared --disable-static --extra-ldflags=-static --disable-programs --disable-doc --disable-network --disable-autodetect \
      --disable-debug --disable-everything --disable-avdevice --disable-swscale --disable-swresample \
      --disable-avfilter --disable-postproc --enable-protocol=file,pipe \
      --enable-muxer=matroska,avi,mov --enable-demuxer=matroska,avi,mov,yuv4mpegpipe \
      --enable-parser=mjpeg --enable-decoder=mjpeg,pcm_u8,pcm_s16le,pcm_s24le,pcm_s32le) >"$log" 2>&1 ||
    { tail -30 "$log" >&2; exit 1; }
  make -C "$b" -j"$jobs" >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
  make -C "$b" install >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
  echo "$version" > "$stamp"
}

ensure_deb_src
mkdir -p "$work/build"

jpeg_src=$(fetch_source libjpeg-turbo)
build_cmake libjpeg-turbo "$jpeg_src" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
  -DWITH_JAVA=OFF -DREQUIRE_SIMD=ON

png_src=$(fetch_source libpng1.6)
build_cmake libpng "$png_src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include

ffmpeg_src=$(fetch_source ffmpeg)
build_ffmpeg "$ffmpeg_src"
