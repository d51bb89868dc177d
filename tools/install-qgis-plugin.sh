#!/usr/bin/env bash
# Installs the QGIS plugin "Tree tops and crowns" into a QGIS profile and enables it.
#   tools/install-qgis-plugin.sh [--copy] [--profile NAME] [--programs FOLDER]
# By default the plugin folder is linked (a change in qgis/ is seen at QGIS's next start);
# --copy copies it instead. --programs sets the folder of crownmap and treematch in the
# plugin's setting (default: the project's build/bin when it holds them; the plugin also
# looks on PATH). QGIS_CUSTOM_CONFIG_PATH chooses another QGIS settings folder, as for QGIS.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
copy=0 profile=default programs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --copy) copy=1 ;;
    --profile) profile="${2:?--profile needs a name}"; shift ;;
    --programs) programs="${2:?--programs needs a folder}"; shift ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-qgis-plugin.sh: unknown argument $1 (see --help)" >&2; exit 1 ;;
  esac
  shift
done
if [ -z "$programs" ] && [ -x "$here/build/bin/crownmap" ]; then programs="$here/build/bin"; fi

settings="${QGIS_CUSTOM_CONFIG_PATH:-$HOME/.local/share/QGIS/QGIS3}/profiles/$profile"
plugins="$settings/python/plugins"
target="$plugins/tree_tops_and_crowns"
mkdir -p "$plugins" "$settings/QGIS"
rm -rf "$target"
if [ "$copy" = 1 ]; then
  mkdir "$target"
  cp "$here"/qgis/tree_tops_and_crowns/*.py "$here"/qgis/tree_tops_and_crowns/*.txt \
     "$here"/qgis/tree_tops_and_crowns/*.svg "$target"/
else
  ln -s "$here/qgis/tree_tops_and_crowns" "$target"
fi

# Enabled in the profile's settings (QGIS reads them at start), with the programs' folder.
python=/usr/bin/python3; [ -x "$python" ] || python=python3
"$python" - "$settings/QGIS/QGIS3.ini" "$programs" <<'PY'
import sys
from PyQt5.QtCore import QSettings
settings = QSettings(sys.argv[1], QSettings.IniFormat)
settings.setValue('PythonPlugins/tree_tops_and_crowns', True)
if sys.argv[2]:
    settings.setValue('Processing/Configuration/TREE_TOPS_PROGRAM_FOLDER', sys.argv[2])
settings.sync()
if settings.status() != QSettings.NoError:
    sys.exit('install-qgis-plugin.sh: %s cannot be written' % sys.argv[1])
PY
echo "Tree tops and crowns: $( [ "$copy" = 1 ] && echo copied || echo linked ) to $target, enabled in profile $profile${programs:+, programs from $programs}"
