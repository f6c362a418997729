#!/usr/bin/env bash
# Checks the layer order by include: a source file may include headers of its
# own layer and of the layers below it only, and the fit's internal header
# only from the fit, its tests and its benchmarks. Also keeps Qt Widgets out of
# the engine and the job contract. Prints one line per offending include and
# exits 1 when there is any, 0 otherwise.
#
#   tools/check-layers.sh [ROOT]     ROOT: the source tree (default: this script's tree)
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$ROOT"

# Layers from the bottom up; the document and app/contract sit between report and the window.
LAYERS=(core imageio measure fit imageset report document app/contract ui app)
INTERNAL_FIT="fit/RonchiFitInternal.h"
INTERNAL_FIT_USERS='^(fit|tests/fit|tests/support/fit|bench/fit)/'
WIDGET_INCLUDE='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(QtWidgets|QtPrintSupport|QApplication|QWidget|QMainWindow|QDialog|QPrinter)[/>]'

declare -A RANK=()
for i in "${!LAYERS[@]}"; do RANK[${LAYERS[$i]}]=$i; done
CONTRACT_RANK=${RANK[app/contract]}

# The layer a file belongs to: its own folder, or for tests/ and bench/ the
# layer they test (tests/support/LAYER and tests/LAYER alike).
file_layer() {
  local rest=$1
  case "$rest" in
    tests/support/*) rest=${rest#tests/support/} ;;
    tests/*) rest=${rest#tests/} ;;
    bench/*) rest=${rest#bench/} ;;
  esac
  case "$rest" in
    app/contract/*|contract/*) layer=app/contract ;;
    app/*) layer=app ;;
    *) layer=${rest%%/*} ;;
  esac
}

failures=0
report() { echo "$1"; failures=$((failures + 1)); }

folders=()
for f in core imageio measure fit imageset report document ui app tests bench; do [[ -d $f ]] && folders+=("$f"); done
# Every include line of every source file, as FILE:LINE:TEXT.
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  lineno=${rest%%:*}
  line=${rest#*:}
  file_layer "$file"
  own=${RANK[$layer]:-}
  [[ -z $own ]] && continue  # tools, fuzz harnesses: no layer
  if [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
    target=${BASH_REMATCH[1]}
    if [[ "$target" == "$INTERNAL_FIT" && ! "$file" =~ $INTERNAL_FIT_USERS ]]; then
      report "$file:$lineno: includes the fit's internal header $target"
      continue
    fi
    case "$target" in
      app/contract/*) to=app/contract ;;
      app/*) to=app ;;
      */*) to=${target%%/*} ;;
      *) continue ;;
    esac
    rank=${RANK[$to]:-}
    [[ -z $rank ]] && continue  # support/..., third-party paths
    if [[ $rank -gt $own ]]; then
      report "$file:$lineno: the $layer layer includes $target of the higher layer $to"
    fi
  elif [[ $own -le $CONTRACT_RANK && "$line" =~ $WIDGET_INCLUDE ]]; then
    report "$file:$lineno: Qt Widgets in the $layer layer: ${line#"${line%%[![:space:]]*}"}"
  fi
done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include' \
           "${folders[@]}" 2>/dev/null || true)

if [[ $failures -gt 0 ]]; then
  echo "check-layers: $failures include(s) against the layer order" >&2
  exit 1
fi
echo "check-layers: layer order kept"
