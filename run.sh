#!/bin/sh
# Installs what is missing, builds, and starts Zarvane with its management interface on
# 127.0.0.1:34120. Flags after the command go to the program (./run.sh -help lists them).
# Needs only a POSIX shell and root or sudo; JOBS=N limits the parallel compile jobs.
set -e
cd "$(dirname "$0")"
sh scripts/setup.sh run
make --no-print-directory build
exec "${BUILD:-build}/zarvane" -ui webui "$@"
