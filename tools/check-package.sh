#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it: lintian, the
# desktop entry and AppStream file, and the extracted programs run on the
# installed example set.
set -euo pipefail
BUILD_DIR=${1:-build/release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT/$BUILD_DIR"
rm -f package/*.deb
cpack -G DEB >/dev/null
DEB=$(ls package/vexoronchi_*.deb)
echo "package: $BUILD_DIR/$DEB"
# lintian's errors fail the check; its warnings and notes are printed.
set +e
lintian --fail-on error --info "$DEB" >lintian.log 2>&1
status=$?
set -e
grep -v 'root privileges' lintian.log || true
if [ $status -ne 0 ]; then echo "lintian found errors" >&2; exit 1; fi
desktop-file-validate "$ROOT/packaging/vexoronchi.desktop"
appstreamcli validate --no-net --pedantic "$ROOT/packaging/io.github.vexoronchi.VexoRonchi.metainfo.xml" >/dev/null
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
dpkg-deb -x "$DEB" "$TMP/root"
"$TMP/root/usr/bin/vexoronchi-cli" --version
"$TMP/root/usr/bin/vexoronchi" --version
"$TMP/root/usr/bin/vexoronchi-cli" analyse "$TMP/root/usr/share/vexoronchi/examples/example/example.ronchiset" \
  --out "$TMP/out" --no-validate >/dev/null 2>"$TMP/analyse.log" || { cat "$TMP/analyse.log" >&2; exit 1; }
test -s "$TMP/out/protocol.txt"
test -s "$TMP/out/wavefront.wft"
# The window program's self-test of the installed example under a real X server.
xvfb-run -a -s "-screen 0 1920x1080x24" "$TMP/root/usr/bin/vexoronchi" \
  --test-set="$TMP/root/usr/share/vexoronchi/examples/example/example.ronchiset;$TMP/gui" >"$TMP/gui.log" 2>&1 ||
  { cat "$TMP/gui.log" >&2; echo "self-test of the packaged window program failed" >&2; exit 1; }
test -s "$TMP/gui/ronchi_gui_protocol.txt"
test -s "$TMP/gui/ronchi_gui_result.png"
test -s "$TMP/root/usr/share/vexoronchi/Help/VexoRonchi-UserGuide.pdf"
echo "package check passed"
