#!/usr/bin/env bash
# Runs the main job of the program on the bundled example.
set -euo pipefail
BUILD_DIR=${1:-build/release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CLI="$BUILD_DIR/app/vexoronchi-cli"
"$CLI" --version
# Four simulated Ronchigrams of a known mirror, then their measurement.
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
"$CLI" simulate "$ROOT/examples/scene-4img.ini" --out "$OUT"
"$CLI" measure "$OUT"/*.png --obstruction 0.18
