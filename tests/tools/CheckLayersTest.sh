#!/usr/bin/env bash
# The layer check on small planted trees: a clean tree passes, every kind of
# include against the layer order fails and is named.
#   CheckLayersTest.sh PATH/TO/check-layers.sh
set -uo pipefail
CHECK=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failed=0

# A tree with one file per entry "PATH|INCLUDE LINE".
plant() {
  rm -rf "$WORK/tree"
  mkdir -p "$WORK/tree"
  local entry
  for entry in "$@"; do
    mkdir -p "$WORK/tree/$(dirname "${entry%%|*}")"
    printf '%s\nint x;\n' "${entry#*|}" >>"$WORK/tree/${entry%%|*}"
  done
}

# expect CODE NEEDLE NAME: the check on the planted tree exits with CODE and,
# when NEEDLE is not empty, names it.
expect() {
  local code=$1 needle=$2 name=$3 out rc
  out=$(bash "$CHECK" "$WORK/tree" 2>&1)
  rc=$?
  if [[ $rc -ne $code || ( -n $needle && $out != *"$needle"* ) ]]; then
    echo "FAIL $name: exit $rc (want $code)"
    echo "$out"
    failed=1
  else
    echo "ok   $name"
  fi
}

plant 'fit/A.cpp|#include "fit/RonchiFitInternal.h"' 'fit/A.h|#include "measure/B.h"' \
      'report/R.cpp|#include "fit/RonchiFit.h"' 'tests/fit/T.cpp|#include "fit/RonchiFitInternal.h"' \
      'tests/support/fit/S.h|#include "fit/RonchiFitInternal.h"' 'bench/fit/B.cpp|#include "fit/RonchiFitInternal.h"' \
      'app/cli/C.cpp|#include "app/contract/VexoContract.h"' 'ui/W.cpp|#include <QWidget>' \
      'report/Q.cpp|#include <QImage>' 'core/K.cpp|// #include "report/R.h"'
expect 0 "" "downward includes, the fit's own use of its internal header, comments"

plant 'core/A.cpp|#include "report/RonchiProtocol.h"'
expect 1 'core/A.cpp:1: the core layer includes report/RonchiProtocol.h' "upward include in core"

plant 'fit/A.h|  #  include "imageset/RonchiImageSet.h"'
expect 1 'fit/A.h:1:' "upward include with blanks in the directive"

plant 'report/A.cpp|#include "fit/RonchiFitInternal.h"'
expect 1 "report/A.cpp:1: includes the fit's internal header" "internal fit header in report"

plant 'tests/report/T.cpp|#include "fit/RonchiFitInternal.h"'
expect 1 "tests/report/T.cpp:1:" "internal fit header in the tests of another layer"

plant 'tests/measure/T.cpp|#include "fit/RonchiFit.h"'
expect 1 "tests/measure/T.cpp:1:" "a test including a layer above the one it tests"

plant 'app/contract/A.cpp|#include "ui/RonchiAnalysisForm.h"'
expect 1 "app/contract/A.cpp:1:" "the job contract including the window"

plant 'report/A.cpp|#include <QtWidgets/QWidget>'
expect 1 "report/A.cpp:1: Qt Widgets" "Qt Widgets in the engine"

plant 'ui/A.cpp|#include "app/cli/RonchiCli.h"'
expect 1 "ui/A.cpp:1:" "the window including the program entry"

exit $failed
