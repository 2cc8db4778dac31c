#!/usr/bin/env bash
# Installs the build and test tools, builds everything and runs every test suite
# through CTest. The tests bring their own stand-ins for the desktop's programs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build test
# On, also where scripts/run.sh configured the same build folder without them.
scripts/build.sh -DTOVRA_TESTS=ON
jobs=$(nproc)
ctest --test-dir build --output-on-failure -j "$jobs"
# Sanitizer builds of the unit and library suites, then every fuzz target
# for a short bounded time.
scripts/sanitize.sh
scripts/fuzz.sh
