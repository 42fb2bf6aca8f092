#!/usr/bin/env bash
# scripts/format --check outside a git work tree of its own: it finds the
# sources by their folders, fails on an unformatted one, and fails when it
# finds none, instead of passing a check of nothing.
#   tests/format_check.sh <source root>
set -uo pipefail
root=$1
command -v clang-format >/dev/null || { echo "clang-format is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree as an export leaves it: the script, the style and the files given.
tree() {
  local dir=$1
  shift
  mkdir -p "$dir/scripts"
  cp "$root/scripts/format" "$dir/scripts/"
  cp "$root/.clang-format" "$dir/"
  while [ $# -gt 0 ]; do
    mkdir -p "$dir/$(dirname "$1")"
    printf '%s\n' "$2" >"$dir/$1"
    shift 2
  done
}
formatted='int main() { return 0; }'
unformatted='int  main( ){return 0;}'

failures=0
# name | tree | expected status | expected text in the output
check() {
  local name=$1 dir=$2 status=$3 text=$4 out got
  out=$("$dir/scripts/format" --check 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL $name: status $got (expected $status), output: $out (expected: $text)"
    failures=$((failures + 1))
  else
    echo "ok   $name: status $got, $out"
  fi
}

tree "$work/formatted" Corvane/a.cpp "$formatted" gate_integration/b.h "$formatted"
check "exported, formatted" "$work/formatted" 0 "all 2 files formatted"
tree "$work/unformatted" Corvane/a.cpp "$formatted" tests/c.cpp "$unformatted"
check "exported, one unformatted" "$work/unformatted" 1 "tests/c.cpp"
tree "$work/empty"
check "no sources" "$work/empty" 1 "no C++ sources found"
tree "$work/elsewhere" docs/d.cpp "$formatted"
check "sources outside the source folders" "$work/elsewhere" 1 "no C++ sources found"
if command -v git >/dev/null; then
  # Exported into another project's work tree, whose index knows none of its files.
  git init -q "$work/host"
  tree "$work/host/export" forward_response/e.cpp "$formatted"
  check "exported inside another work tree" "$work/host/export" 0 "all 1 files formatted"
fi
exit $((failures > 0))
