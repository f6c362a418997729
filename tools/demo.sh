#!/usr/bin/env bash
# Runs the main job of the program on the bundled example: the analysis of the
# four simulated Ronchigrams in examples/example into out/demo/.
set -euo pipefail
BUILD_DIR=${1:-build/release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CLI="$BUILD_DIR/app/vexoronchi-cli"
OUT="$ROOT/out/demo"
"$CLI" --version
rm -rf "$OUT"
mkdir -p "$OUT"
# Progress goes to standard error, the summary to standard output.
"$CLI" analyse "$ROOT/examples/example/example.ronchiset" --out "$OUT"
echo
echo "True aberrations of the example: examples/README.md"
