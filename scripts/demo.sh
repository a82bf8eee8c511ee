#!/usr/bin/env bash
# Builds what cmake --install copies (the plug-in, the codec, qzv and its man page, the MLT and
# GStreamer modules where their libraries are; no tests), then runs the tool on its
# built-in sample; the sample and its picture stay in qzv-demo in the temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh installable
build=${QZV_BUILD_DIR:-build}
"$build/bin/qzv" demo
