#!/bin/sh
# Installs what is missing, builds, and runs the whole test suite.
# Needs only a POSIX shell and root or sudo; JOBS=N limits the parallel jobs.
set -e
cd "$(dirname "$0")"
sh scripts/setup.sh test
exec make --no-print-directory test
