#!/usr/bin/env bash
# Runs the main job of the program on the bundled example: the analysis of the
# four simulated Ronchigrams in examples/example into out/demo/, then the
# window program's self-test on the same set into out/demo-gui/.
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

# The window program's self-test on the same set, when a display or xvfb-run is there.
GUI="$BUILD_DIR/app/vexoronchi"
GUI_OUT="$ROOT/out/demo-gui"
if [ -x "$GUI" ]; then
  runner=()
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    if command -v xvfb-run >/dev/null; then
      runner=(xvfb-run -a -s "-screen 0 1920x1080x24")
    else
      runner=()
      GUI=""
    fi
  fi
  if [ -n "$GUI" ]; then
    rm -rf "$GUI_OUT"
    echo
    echo "Self-test of the window program (--test-set) ..."
    status=0
    "${runner[@]}" "$GUI" "--test-set=$ROOT/examples/example/example.ronchiset;$GUI_OUT" 2>/dev/null || status=$?
    echo "Window self-test: exit code $status"
    echo "Pictures of the window's pages: $GUI_OUT/ronchi_gui_{input,geometry,fit,result}.png"
    echo "Its protocol and wavefront:      $GUI_OUT/ronchi_gui_protocol.txt, ronchi_gui_wavefront.wft"
  else
    echo
    echo "No display and no xvfb-run: the window's self-test is skipped."
  fi
fi
