#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs the main job.
#   tools/run-main.sh             the whole chain headless on the sample forest
#   tools/run-main.sh treespot    open a program's window (likewise crownflood, crowngrow)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/tools/setup.sh" "$here/build"
if [ $# -gt 0 ]; then
  exec "$here/build/bin/$1"
fi
exec "$here/tools/main-job.sh"
