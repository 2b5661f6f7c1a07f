#!/usr/bin/env bash
# Formats every C++ file of src/, tests/ and bench/ in place with clang-format-19
# and the repository's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT="${CLANG_FORMAT:-clang-format-19}"
git ls-files -z --cached --others --exclude-standard -- 'src/*' 'tests/*' 'bench/*' |
  grep -zE '\.(cpp|hpp|h|cc|hh|ipp)$' |
  xargs -0 -r -P"$(nproc)" -n16 "$CLANG_FORMAT" -i --style=file
