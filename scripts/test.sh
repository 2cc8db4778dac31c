#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
jobs=$(nproc)
ctest --test-dir build --output-on-failure -j "$jobs"
# Sanitizer builds of the unit and library suites, then every fuzz target
# for a short bounded time.
scripts/sanitize.sh
scripts/fuzz.sh
