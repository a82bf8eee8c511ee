#!/usr/bin/env bash
# Builds the plug-in, the codec and the qzv host tool (nothing else), then runs the tool on its
# built-in sample; the sample and its picture stay in qzv-demo in the temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh qzv
build=${QZV_BUILD_DIR:-build}
"$build/bin/qzv" demo
