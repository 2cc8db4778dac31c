#!/usr/bin/env bash
# Runs the unit and library suites under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan), then the task runtime's and the
# sign-out watcher's tests under ThreadSanitizer (build-tsan).
# ASAN_BUILD_DIR and TSAN_BUILD_DIR choose other build folders.
set -euo pipefail
cd "$(dirname "$0")/.."
asan_dir=${ASAN_BUILD_DIR:-build-asan}
tsan_dir=${TSAN_BUILD_DIR:-build-tsan}
jobs=$(nproc)

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: unit and library suites"
cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRA_SANITIZE=ON -DTOVRA_E2E=OFF >/dev/null
ninja -C "$asan_dir"

# With a display, tests that open a window leave fontconfig's caches and
# JavaScriptCore's heap behind at exit; those libraries' own leaks are not
# ours to fix. Nothing of the project is listed here.
suppressions=$(realpath "$asan_dir")/lsan-system-libraries.supp
printf '%s\n' 'leak:libfontconfig.so' 'leak:libjavascriptcoregtk-4.1.so' >"$suppressions"

display_run=()
command -v xvfb-run >/dev/null && display_run=(xvfb-run -a)
ASAN_OPTIONS=detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$suppressions \
  "${display_run[@]}" ctest --test-dir "$asan_dir" -LE '^(js|e2e|bench)$' --output-on-failure -j "$jobs"

echo "== ThreadSanitizer: task runtime and sign-out watcher"
tests=()
for source in tests/unit/runtime_test.cpp tests/unit/*watcher_test.cpp; do
  [ -e "$source" ] && tests+=("$(basename "$source" .cpp)")
done
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRA_TSAN=ON -DTOVRA_E2E=OFF >/dev/null
ninja -C "$tsan_dir" "${tests[@]}"
pattern=$(IFS='|'; echo "${tests[*]}")
# No display here: WebKit's own locks are invisible to ThreadSanitizer and
# show as races inside WebKit; the window part of the watcher test runs under
# AddressSanitizer above.
env -u DISPLAY TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$tsan_dir" -R "^unit\.($pattern)\$" --output-on-failure -j "$jobs"
