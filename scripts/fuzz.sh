#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz and runs each
# one: first over its seeds and regression cases in fuzz/corpus/NAME, then
# fuzzing for a bounded time. All targets run side by side.
#
#   scripts/fuzz.sh                  15 s per target (the test command's run)
#   scripts/fuzz.sh --long [SECONDS] SECONDS per target, 3600 when not given
#   scripts/fuzz.sh ... NAME...      only the named targets (e.g. address literal)
#
# New inputs go to build-fuzz/fuzz-corpus/NAME, crashes to
# build-fuzz/fuzz-artifacts/NAME/, logs to build-fuzz/fuzz-logs/NAME.log.
# FUZZ_BUILD_DIR chooses another build folder, CLANG_VERSION another clang.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=15
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long)
      seconds=3600
      if [[ "${2:-}" =~ ^[0-9]+$ ]]; then seconds=$2; shift; fi
      ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) names+=("$1") ;;
  esac
  shift
done

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
version=${CLANG_VERSION:-19}
if ! command -v "clang++-$version" >/dev/null; then
  echo "clang++-$version is missing: install clang-$version and libclang-rt-$version-dev (scripts/setup.sh)" >&2
  exit 1
fi

echo "== fuzzing: building the targets with clang-$version"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="clang-$version" -DCMAKE_CXX_COMPILER="clang++-$version" \
  -DTOVRA_FUZZ=ON -DTOVRA_E2E=OFF >/dev/null
ninja -C "$build_dir" fuzz_all

# Readable stack traces in the logs.
symbolizer=$(command -v "llvm-symbolizer-$version" || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

if [ ${#names[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi

# Tokens that help the targets whose input is an address.
dictionary_for() {
  case "$1" in
    address | url_pattern | same_origin_path) echo "-dict=fuzz/url.dict" ;;
  esac
}

run_target() {
  local name=$1
  local binary=$build_dir/fuzz/fuzz_$name
  local seeds=fuzz/corpus/$name
  local corpus=$build_dir/fuzz-corpus/$name
  local artifacts=$build_dir/fuzz-artifacts/$name/
  local log=$build_dir/fuzz-logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  [ -x "$binary" ] || { echo "no fuzz target $name" >"$log"; return 1; }

  # Each seed and regression case once, as its own input.
  local cases=("$seeds"/*)
  "$binary" "${cases[@]}" >"$log" 2>&1 || return 1
  # shellcheck disable=SC2046
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts" $(dictionary_for "$name") "$corpus" "$seeds" >>"$log" 2>&1
}

echo "== fuzzing: ${#names[@]} targets, $seconds s each, side by side"
pids=()
for name in "${names[@]}"; do
  run_target "$name" &
  pids+=($!)
done

passed=0
failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  log=$build_dir/fuzz-logs/$name.log
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $name: ok (${runs:-0} inputs)"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED (log $log, inputs kept in $build_dir/fuzz-artifacts/$name/)"
    grep -E 'property failed|ERROR:|SUMMARY:|Test unit written' "$log" | head -5 | sed 's/^/  /'
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
