#!/usr/bin/env bash
# Builds the plug-in and the qzv host tool, then runs the tool on the built-in sample.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${QZV_BUILD_DIR:-build}
"$build/bin/qzv" demo
