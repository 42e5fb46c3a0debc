#!/usr/bin/env bash
# The format check itself: it passes on a formatted file and fails on a copy of it with one line
# indented wrongly.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/libs/protocol/src/frame.cpp" "$work/frame.cpp"
clang-format -i --style=file:"$root/.clang-format" "$work/frame.cpp"
"$root/scripts/check-format" "$work/frame.cpp" || { echo "FAIL: formatted file refused"; exit 1; }
# Indent the first line that starts a statement inside a block by three more spaces.
line=$(grep -n '^    [a-z]' "$work/frame.cpp" | head -n1 | cut -d: -f1)
[[ -n $line ]] || { echo "FAIL: no indented line to spoil"; exit 1; }
sed -i "${line}s/^/   /" "$work/frame.cpp"
if "$root/scripts/check-format" "$work/frame.cpp" 2>"$work/err"; then
  echo "FAIL: mis-indented file passed the check"; exit 1
fi
grep -q "frame.cpp:[0-9]*:[0-9]*: error" "$work/err" || { echo "FAIL: no finding named"; cat "$work/err"; exit 1; }
echo "format check: 1 passed, 0 failed"
