#!/usr/bin/env bash
# Remakes the example surveys from the forward response of their true models:
#   examples/make_examples.sh [build dir]     (default: build; CorvaneInversion must be built)
# Each survey is written beside this script; its settings file is used for the forward run
# as well, so the data and the inversion share the same forward physics. survey_line100101.json
# keeps its layout, positions and gates; only its data are made anew (with Corvane_settings.json).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
program="$build_dir/bin/CorvaneInversion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra "$here/make_example_data.cpp" -o "$work/make_example_data"
for kind in ground_central_loop airborne_three_lines; do
    "$work/make_example_data" truth "$kind" "$work/${kind}_truth.json"
    "$program" "$work/${kind}_truth.json" "$here/${kind}_settings.json" -o "$work/${kind}_forward.json" -nc
    if [ -e "$work/${kind}_forward.err" ]; then cat "$work/${kind}_forward.err" >&2; exit 1; fi
    "$work/make_example_data" survey "$kind" "$work/${kind}_truth.json" "$work/${kind}_forward.json" "$here/$kind.json"
    echo "wrote $here/$kind.json"
done

kept=survey_line100101
"$work/make_example_data" line_truth "$here/$kept.json" "$work/${kept}_truth.json"
"$program" "$work/${kept}_truth.json" "$here/Corvane_settings.json" -o "$work/${kept}_forward.json" -nc
if [ -e "$work/${kept}_forward.err" ]; then cat "$work/${kept}_forward.err" >&2; exit 1; fi
"$work/make_example_data" line_survey "$here/$kept.json" "$work/${kept}_forward.json" "$work/$kept.json"
mv "$work/$kept.json" "$here/$kept.json"
echo "wrote $here/$kept.json"
