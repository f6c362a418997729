#!/usr/bin/env bash
# Runs the main job of the program on the bundled example.
set -euo pipefail
BUILD_DIR=${1:-build/release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CLI="$BUILD_DIR/app/vexoronchi-cli"
"$CLI" --version
