#!/usr/bin/env bash
# Installs Debian packages when missing: the ones named as arguments, or without arguments the
# ones the build, the tests and the benchmarks need.
set -euo pipefail
if [ $# -gt 0 ]; then
  packages=("$@")
else
  packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
            libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libyuv-dev libavformat-dev libavcodec-dev libavutil-dev
            ffmpeg)  # ffprobe, which the remux tests ask about what they wrote
  # The GStreamer plug-in (modules/gstreamer) and the programs its tests run.
  gstreamer_packages=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
                      gstreamer1.0-plugins-good gstreamer1.0-plugins-base-apps)
  packages+=("${gstreamer_packages[@]}")
  # The MLT producer (modules/mlt) and its tests, which render with melt.
  mlt_packages=(libmlt-dev libmlt++-dev melt libmlt-data)
  packages+=("${mlt_packages[@]}")
  # clang for the contract headers' check; the release packages and their checks
  # (scripts/release.sh: dpkg-shlibdeps, lintian, unzip).
  release_packages=(clang dpkg-dev lintian unzip)
  packages+=("${release_packages[@]}")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
