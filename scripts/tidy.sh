#!/usr/bin/env bash
# Runs clang-tidy-19 (checks in .clang-tidy, every one an error) over src/,
# tests/ and bench/, on a build without precompiled headers in build-tidy/.
# Fails on any finding; a summary by check closes the output.
# FIX=1 applies the fixes clang-tidy offers (missing and unused includes
# above all) to the files instead; run scripts/format.sh after it.
# TIDY_FILES, a regular expression over absolute paths, narrows the run to
# some translation units (say, the files a change touched).
# scripts/tidy-run.py drives clang-tidy and skips a unit whose inputs (the
# clang-tidy build, the .clang-tidy files, the compile command, the content
# of the unit and of every file it includes) are those of an earlier clean
# run; the results live in ${XDG_CACHE_HOME:-~/.cache}/plivon-tidy, and
# TIDY_CACHE=0 analyses every unit again.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"
BUILD_DIR="${TIDY_BUILD_DIR:-build-tidy}"
CLANG_TIDY="${CLANG_TIDY:-clang-tidy-19}"

# Configured every time, so compile_commands.json lists every current file.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLIVON_PCH=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Sources and headers that the build writes (embedded migrations, the admin
# tree) must exist before clang-tidy reads a file that includes them.
# Only their own commands run (ninja would first build the libraries their
# targets link to).
generated=$(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\(generated\/[^:]*\): CUSTOM_COMMAND$/\1/p')
for output in $generated; do
  ninja -C "$BUILD_DIR" -t commands -s "$output" | sh
done

log="$BUILD_DIR/tidy.log"
fix_args=()
if [ "${FIX:-0}" = 1 ]; then
  fix_args=(--fix)
fi
status=0
python3 scripts/tidy-run.py -p "$BUILD_DIR" -j "$JOBS" --clang-tidy "$(command -v "$CLANG_TIDY")" \
  "${fix_args[@]}" "${TIDY_FILES:-$PWD/(src|tests|bench)/}" >"$log" 2>&1 || status=$?
if [ "${FIX:-0}" = 1 ]; then
  echo "tidy: fixes applied; run scripts/format.sh, then scripts/tidy.sh for what is left"
  exit 0
fi

# One line per finding (a header's finding is reported once, not once per
# file that includes it).
findings=$(grep -E '^/[^:]+:[0-9]+:[0-9]+: (error|warning): .*\[[a-z0-9.,-]+\]$' "$log" | sort -u || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "--- clang-tidy findings by check:"
  printf '%s\n' "$findings" | sed -E 's/.*\[([a-z0-9.-]+)[],].*/\1/' | sort | uniq -c | sort -rn
  echo "tidy: $(printf '%s\n' "$findings" | wc -l) finding(s); full output in $log" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  tail -50 "$log"
  echo "tidy: clang-tidy failed (exit $status); full output in $log" >&2
  exit 1
fi
sed -n 's/^Cache: \(.* unchanged since a clean run\).*/tidy: \1/p' "$log"
echo "tidy: no findings in $(grep -c '"file"' "$BUILD_DIR/compile_commands.json") translation units"
