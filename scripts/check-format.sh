#!/usr/bin/env bash
# Fails, listing each file, when a C++ file of src/, tests/ or bench/ differs
# from what clang-format-19 makes of it (scripts/format.sh fixes them), or
# when a merge's or a patch's leftover (*.orig, *.rej) is in the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
leftovers=$(git ls-files --cached --others --exclude-standard -- '*.orig' '*.rej')
if [ -n "$leftovers" ]; then
  printf '%s\n' "$leftovers" | sed 's/^/merge or patch leftover: /'
  echo "check-format: remove the leftover file(s) above" >&2
  exit 1
fi
CLANG_FORMAT="${CLANG_FORMAT:-clang-format-19}"
list=$(mktemp)
trap 'rm -f "$list"' EXIT
git ls-files -z --cached --others --exclude-standard -- 'src/*' 'tests/*' 'bench/*' |
  grep -zE '\.(cpp|hpp|h|cc|hh|ipp)$' |
  xargs -0 -r -P"$(nproc)" -I{} sh -c '"$1" --style=file "$2" | cmp -s - "$2" || printf "%s\n" "$2"' _ "$CLANG_FORMAT" {} \
  >"$list"
if [ -s "$list" ]; then
  sort "$list" | sed 's/^/needs formatting: /'
  echo "check-format: $(wc -l <"$list") file(s) differ from clang-format; run scripts/format.sh" >&2
  exit 1
fi
echo "check-format: every file is formatted"
