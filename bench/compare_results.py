#!/usr/bin/env python3
"""Compares two result files of CorvaneInversion number by number.

    bench/compare_results.py before.json after.json [relative tolerance, default 1e-9]

Every number must agree to the relative tolerance, every text and the
structure exactly; keys that hold durations (their names contain "Time" and
they sit in the norms, or are named RunTime) are skipped. Prints the worst
relative difference and exits 1 on a mismatch."""
import json
import sys

SKIPPED = {"IterationTime", "RunTime", "Time(s)", "Total_RunTime", "runTime"}


def walk(a, b, path, tol, worst, bad):
    if isinstance(a, dict) and isinstance(b, dict):
        if list(a.keys()) != list(b.keys()):
            bad.append(f"{path}: keys differ")
            return
        for k in a:
            if k in SKIPPED:
                continue
            walk(a[k], b[k], f"{path}/{k}", tol, worst, bad)
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            bad.append(f"{path}: lengths {len(a)} and {len(b)}")
            return
        for i, (x, y) in enumerate(zip(a, b)):
            walk(x, y, f"{path}[{i}]", tol, worst, bad)
    elif isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        scale = max(abs(a), abs(b))
        rel = abs(a - b) / scale if scale > 0 else 0.0
        if rel > worst[0]:
            worst[0], worst[1] = rel, path
        if rel > tol:
            bad.append(f"{path}: {a!r} and {b!r} (relative {rel:.3g})")
    elif a != b:
        bad.append(f"{path}: {a!r} and {b!r}")


def main():
    a = json.load(open(sys.argv[1]))
    b = json.load(open(sys.argv[2]))
    tol = float(sys.argv[3]) if len(sys.argv) > 3 else 1e-9
    worst, bad = [0.0, ""], []
    walk(a, b, "", tol, worst, bad)
    print(f"worst relative difference {worst[0]:.3g} at {worst[1] or '-'}; {len(bad)} beyond {tol:g}")
    for line in bad[:20]:
        print("  " + line)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
