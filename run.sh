#!/bin/sh
# Installs what is missing, builds, and starts Zarvane serving its web interface to your
# browser on 127.0.0.1:34120. Flags after the command go to the program (build/zarvane -help).
# Needs only a POSIX shell and root or sudo; JOBS=N limits the parallel compile jobs.
set -e
cd "$(dirname "$0")"
sh scripts/setup.sh run
make --no-print-directory build SETUP_FOR=run
exec "${BUILD:-build}/zarvane" -ui webui "$@"
