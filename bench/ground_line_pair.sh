#!/usr/bin/env bash
# The 1,000-sounding ground line (the bundled ground survey's five soundings,
# two moments each, 15 layers, LCI, repeated along 10 km), inverted with
# IteMax 1 by two builds of the program in turn, on 8 workers and serial:
# the median of each build's iteration-1 time (the iteration log's Time
# column) over the repetitions, their ratios, and the result files compared
# number by number (bench/compare_results.py, 1e-9 relative; a difference
# leaves the script's status 1 once every figure is out). The runs of the
# two builds alternate, so the load of a shared machine falls on both.
#
#   bench/ground_line_pair.sh <before build dir> <after build dir> [repetitions, default 5]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v python3 >/dev/null || "$here/../scripts/install-deps" bench
before=$1 after=$2 reps=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$here/../examples" "$work" <<'PY'
import json, sys
src, out = sys.argv[1], sys.argv[2]
doc = json.load(open(f"{src}/ground_central_loop.json"))
five = doc["Model_position"]
line = []
for i in range(1000):
    p = json.loads(json.dumps(five[i % 5]))
    p["XYZ"][0] = 512000.0 + 10.0 * i
    p["StaNum"] = 100 + i
    line.append(p)
doc["Model_position"] = line
json.dump(doc, open(f"{out}/line.json", "w"))
settings = json.load(open(f"{src}/ground_central_loop_settings.json"))
settings["IteMax"] = 1
for n in (8, 1):
    settings["N_Threads"] = n
    json.dump(settings, open(f"{out}/s{n}.json", "w"))
PY
run() {  # build label threads repetition
    local out="$work/$2_$3_$4"
    "$1/bin/CorvaneInversion" -nc "$work/line.json" "$work/s$3.json" -o "$out.json" >"$out.out" 2>&1
    awk '$1 == "1" {print $NF}' "$out"_ite.log >>"$work/$2_$3.times"
}
for r in $(seq "$reps"); do
    for threads in 8 1; do
        if (( r % 2 )); then
            run "$before" before "$threads" "$r"; run "$after" after "$threads" "$r"
        else
            run "$after" after "$threads" "$r"; run "$before" before "$threads" "$r"
        fi
    done
done
median() { sort -g "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
status=0
for threads in 8 1; do
    b=$(median "$work/before_$threads.times") a=$(median "$work/after_$threads.times")
    echo "$threads worker(s): iteration 1 before $b s, after $a s (medians of $reps: $(tr '\n' ' ' <"$work/before_$threads.times")| $(tr '\n' ' ' <"$work/after_$threads.times")), after/before $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", a / b}')"
    python3 "$here/compare_results.py" "$work/before_${threads}_1.json" "$work/after_${threads}_1.json" || status=1
done
python3 "$here/compare_results.py" "$work/after_8_1.json" "$work/after_1_1.json" 1e-9 || true
exit "$status"
