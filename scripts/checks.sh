#!/usr/bin/env bash
# The checks CI runs after the tests, in order, stopping at the first that
# fails: include direction, formatting, the build with -Werror, clang-tidy,
# the test suite under AddressSanitizer + UBSan, and the threaded tests under
# ThreadSanitizer. Each step's wall time is
# printed; JOBS (default: every CPU) sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS="${JOBS:-$(nproc)}"
BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"

scripts/install-deps.sh

timings=()
step() {
  local name=$1
  shift
  echo "=== checks: $name"
  local start=$SECONDS
  if ! "$@"; then
    echo "=== checks: $name FAILED after $((SECONDS - start)) s" >&2
    exit 1
  fi
  timings+=("$(printf '%-22s %5d s' "$name" $((SECONDS - start)))")
}

werror_build() {
  if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DPLIVON_WERROR=ON >/dev/null
  else
    cmake -S . -B build -DPLIVON_WERROR=ON >/dev/null
  fi
  cmake --build build -j"$JOBS"
}

include_check() {
  python3 -m unittest discover -s tests/tools -p 'test_*.py' -q
  python3 scripts/check-includes.py
  python3 scripts/check-owners.py
}


step "include direction" include_check
step "format" scripts/check-format.sh
step "build -Werror" werror_build
step "clang-tidy" scripts/tidy.sh
step "sanitizers" scripts/sanitize.sh address
step "thread sanitizer" scripts/sanitize.sh thread

echo "=== checks: every check passed"
printf '  %s\n' "${timings[@]}"
