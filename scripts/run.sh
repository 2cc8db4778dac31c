#!/usr/bin/env bash
# Installs the dependencies, builds the shell and starts it (arguments go to the shell).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/src/tovra_materials "$@"
