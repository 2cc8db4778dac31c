#!/usr/bin/env bash
# Installs what the shell needs to build and to run, builds it and starts it
# (arguments go to the shell).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run build
scripts/build.sh -DTOVRA_TESTS=OFF
exec build/src/tovra_materials "$@"
