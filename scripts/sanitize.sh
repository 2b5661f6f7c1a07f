#!/usr/bin/env bash
# Builds the server and its tests under a sanitizer and runs the tests there:
#
#   scripts/sanitize.sh [address|thread] [ctest arguments...]
#
# address (the default): AddressSanitizer + UndefinedBehaviorSanitizer
#   (LeakSanitizer included) in build-asan/, the whole test suite.
# thread: ThreadSanitizer in build-tsan/, only the test executables whose
#   tests run work on several threads at once (the connection pool and the
#   writer lock, storage, the task runner and the background jobs it ends at
#   shutdown, the HTTP server and its start-up, the cloud client, sign-in,
#   orders, staff, printing and the printer drivers, loyalty, the notification
#   evaluator, the devices, logging and the device-log writer, the desktop
#   commands, the live-updates socket, the sync worker and its push, the
#   pulls, the outlet bootstrap and the stock pull, bills and the stock
#   deduction they start, the barcode scanner listeners, the backup
#   scheduler), and the fuzz of the
#   request records,
#   whose inputs start background work (printing, notices) next to the
#   requests that follow. The others run one request at a time: under TSan
#   they would only cost build time.
#
# Any sanitizer report fails: the reporting process stops with a non-zero
# status, and every report (also one from a child process whose status no
# test looks at) is written to <build dir>/sanitizer-reports/, which must stay
# empty.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"
MODE=address
if [ $# -gt 0 ] && { [ "$1" = address ] || [ "$1" = thread ]; }; then
  MODE=$1
  shift
fi

excluded=()
targets=()
cmake_args=()
case "$MODE" in
  address)
    BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
    # Line tables are all a report's stacks need: with full debug information
    # every test executable's link takes minutes and gigabytes.
    cmake_args+=(-DPLIVON_SANITIZE=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
    label="AddressSanitizer, LeakSanitizer and UBSan"
    # The out-of-descriptors test starves its own process of descriptors;
    # there UBSan's vptr check reports a call inside Asio's scheduler that is
    # still to be understood. It runs in the normal suite; here it is left out
    # until then.
    excluded+=(OutOfDescriptorsTheAcceptLoopBacksOffAndLogsOnce)
    # The first-frame window test opens its own connection to the display
    # before the window exists, and Mesa's GLX probe under GDK keeps 128 bytes
    # of its one-time set-up for the life of the test process, which
    # LeakSanitizer reports (its stack runs through libraries not built for the
    # sanitizer, so no suppression can name it). The test runs in the normal
    # suite; the other window tests run here.
    excluded+=(Windowed.TheWindowSaysItIsStartingFromItsFirstFrame)
    ;;
  thread)
    BUILD_DIR="${TSAN_BUILD_DIR:-build-tsan}"
    # Line tables are all a report's stacks need; full debug information
    # would make each instrumented test executable several times larger.
    cmake_args+=(-DPLIVON_SANITIZE_THREAD=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
    label="ThreadSanitizer"
    # plivon-server: the start-up tests run the program itself.
    targets=(plivon-server test_db test_runtime test_http test_base test_device test_app test_cloud
      test_areas_auth test_areas_orders test_areas_staff test_areas_printing test_drivers test_areas_loyalty
      test_areas_notifications test_telemetry test_commands test_areas_business_data test_fuzz test_areas_local_link
      test_sync test_sync_credential test_areas_scanners test_areas_backups test_sync_pull test_sync_bootstrap
      test_sync_stock test_areas_bills test_areas_stock_deduction)
    # The executables left unbuilt are listed by CTest as <target>_NOT_BUILT.
    excluded+=('_NOT_BUILT$')
    # The windowed program under Xvfb: GTK and WebKit are not built for the
    # sanitizer, so it reports their own locks and allocator as races, and
    # their threads keep its exit signal from arriving. The test runs in the
    # normal suite and under AddressSanitizer; the program's threads without
    # the window are covered here by the start-up and call tests.
    excluded+=('Windowed\.')
    # The demo pictures are decoded by libvips, whose GLib slice allocator is
    # not built for the sanitizer either and reports its own threads' memory
    # as races. The images area's tests cover the decoding in the normal
    # suite and under AddressSanitizer.
    excluded+=(DemoImages)
    ;;
esac

# Configured every time, so a tree configured with other flags takes these.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" \
  -DPLIVON_BUILD_BENCH=OFF >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$BUILD_DIR" -j"$JOBS" --target "${targets[@]}"
else
  cmake --build "$BUILD_DIR" -j"$JOBS"
fi

reports="$PWD/$BUILD_DIR/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:print_stacktrace=1:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"

exclude_regex=$(
  IFS='|'
  echo "${excluded[*]}"
)
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$JOBS" -E "$exclude_regex" "$@") || status=$?

if compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "=== $(basename "$f")"
    cat "$f"
  done
  echo "sanitize: $(ls "$reports" | wc -l) sanitizer report(s), above" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: the tests failed under $label" >&2
  exit "$status"
fi
echo "sanitize: the tests passed under $label"
