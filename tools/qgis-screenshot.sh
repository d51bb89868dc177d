#!/usr/bin/env bash
# The pictures of the QGIS plugin in docs/: QGIS under Xvfb with the results of "Tree tops and
# crowns" loaded and styled, on the sample forest (with two stands and a grid) and, where
# ../shared/data/quesnel is, on a real raster; and each algorithm's dialog.
#   tools/qgis-screenshot.sh [BUILD_BIN] [DOCS_FOLDER]
# writes qgis_plugin.png, qgis_quesnel.png, qgis_crownmap_dialog.png, qgis_tune_dialog.png,
# qgis_treematch_dialog.png, and of "Tree change between two dates" on two generated dates of the
# sample forest qgis_change.png and qgis_change_dialog.png. Needs qgis, python3-qgis and xvfb (tools/setup.sh installs them), python3-pil
# to make them small, and a build of forestgen and crownmap (default build/bin). The QGIS settings used are
# a throw-away profile's.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$(cd "${1:-$here/build/bin}" && pwd)"
docs="$(realpath -m "${2:-$here/docs}")"
quesnel="$(realpath -m "$here/../shared/data/quesnel/chm.bin")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bin/forestgen" "$work/forest" --seed 1 > /dev/null
gdal_translate -q -of GTiff -a_srs EPSG:32633 "$work/forest.bin" "$work/forest.tif"
# Two stands over the forest, their ids in the field sid.
cat > "$work/stands.csv" <<'CSV'
sid,WKT
north,"POLYGON((755911 5489720,756070 5489720,756070 5489798,755911 5489798,755911 5489720))"
south,"POLYGON((755911 5489640,756070 5489640,756070 5489720,755911 5489720,755911 5489640))"
CSV
ogr2ogr -q -f GPKG "$work/stands.gpkg" "$work/stands.csv" -a_srs EPSG:32633 -nln stands \
  -oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO
# Two dates of the sample forest: the second grown 1.2 m, 15 % cut, young trees added, shifted.
"$bin/forestgen" "$work/date1" > /dev/null
"$bin/forestgen" "$work/date2" --growth 1.2 --cut 0.15 --ingrowth 12 --shift 0.9 -0.5 > /dev/null
for date in date1 date2; do
  gdal_translate -q -of GTiff -a_srs EPSG:32633 "$work/$date.bin" "$work/$date.tif"
done
export QGIS_CUSTOM_CONFIG_PATH="$work/profile"
"$here/tools/install-qgis-plugin.sh" --programs "$bin" > /dev/null

# shoot NAME WAIT_MS: QGIS runs $work/NAME.py (the window set up, then its own lines, which
# define arrange()), arranges after 3 s and saves $work/NAME.png after WAIT_MS.
shoot() {
  { cat <<PY
from qgis.core import QgsApplication, QgsProject, QgsRasterLayer
from qgis.PyQt.QtCore import QTimer
from qgis.utils import iface
import processing

window = iface.mainWindow()
window.setGeometry(0, 0, 1400, 900)
window.show()
PY
    cat "$work/$1.body.py"
    cat <<PY

def save():
    QgsApplication.primaryScreen().grabWindow(0).save('$work/$1.png')
    QgsApplication.exit(0)

QTimer.singleShot(3000, arrange)
QTimer.singleShot($2, save)
PY
  } > "$work/$1.py"
  xvfb-run -a -s "-screen 0 1400x900x24" \
    qgis --noversioncheck --nologo --code "$work/$1.py" > "$work/$1.log" 2>&1 || true
  [ -s "$work/$1.png" ] || { echo "qgis-screenshot.sh: no picture $1; QGIS said:" >&2; tail -20 "$work/$1.log" >&2; exit 1; }
  # 256 colours: a picture of the docs of a few hundred KB (python3-pil; else as taken).
  /usr/bin/python3 - "$work/$1.png" "$docs/$1.png" <<'PY' 2>/dev/null || cp "$work/$1.png" "$docs/$1.png"
import sys
from PIL import Image
Image.open(sys.argv[1]).convert('RGB').quantize(256, method=Image.Quantize.MEDIANCUT).save(sys.argv[2], optimize=True)
PY
  echo "$docs/$1.png"
}

# The results: a canopy height raster under the run's group, zoomed to a part of it.
results() {  # results NAME RASTER OUTDIR EXTRA_PARAMETERS ZOOM
  cat > "$work/$1.body.py" <<PY
chm = QgsRasterLayer('$2', 'canopy height')
QgsProject.instance().addMapLayer(chm)
processing.runAndLoadResults('treetops:crownmap', dict({'CHM': chm, 'OUTDIR': '$3'}, **$4))

def arrange():
    canvas = iface.mapCanvas()
    extent = chm.extent()
    extent.scale($5)
    canvas.setExtent(extent)
    canvas.refreshAllLayers()
PY
  shoot "$1" 10000
}

# The change between the two dates: both rasters under the run's group, zoomed to a part.
change_results() {  # change_results NAME OUTDIR EXTRA_PARAMETERS ZOOM
  cat > "$work/$1.body.py" <<PY
old = QgsRasterLayer('$work/date1.tif', 'canopy height, date 1')
new = QgsRasterLayer('$work/date2.tif', 'canopy height, date 2')
QgsProject.instance().addMapLayers([old, new])
QgsProject.instance().layerTreeRoot().findLayer(new.id()).setItemVisibilityChecked(False)
processing.runAndLoadResults('treetops:change', dict({'OLD': old, 'NEW': new, 'OUTDIR': '$2'}, **$3))

def arrange():
    # The layers panel the whole height: the legend of each status, the stands and the ramp.
    from qgis.PyQt.QtWidgets import QDockWidget
    for dock in window.findChildren(QDockWidget):
        if dock.objectName() == 'Browser':
            dock.hide()
    view = iface.layerTreeView()
    for node in QgsProject.instance().layerTreeRoot().findLayers():
        shown = node.layer().name() in ('Trees by status', 'Height change')
        node.setExpanded(shown)
        view.setExpanded(view.node2index(node), shown)
    canvas = iface.mapCanvas()
    extent = old.extent()
    extent.scale($4)
    canvas.setExtent(extent)
    canvas.refreshAllLayers()
PY
  shoot "$1" 10000
}

# An algorithm's dialog, its help panel beside the parameters.
dialog() {  # dialog NAME ALGORITHM [RASTER...]
  local rasters="${*:3}"
  [ -n "$rasters" ] || rasters="$work/forest.tif"
  cat > "$work/$1.body.py" <<PY
from qgis.PyQt.QtWidgets import QSplitter
for i, path in enumerate('$rasters'.split()):
    QgsProject.instance().addMapLayer(QgsRasterLayer(path, 'canopy height' + (', date %d' % (i + 1) if ' ' in '$rasters' else '')))
dialog = processing.createAlgorithmDialog('$2', {})

def arrange():
    dialog.setGeometry(200, 40, 1000, 840)
    dialog.show()
    for splitter in dialog.findChildren(QSplitter):
        splitter.setSizes([560, 440])
PY
  shoot "$1" 7000
}

results qgis_plugin "$work/forest.tif" "$work/forest_crowns" \
  "{'STANDS': '$work/stands.gpkg', 'STAND_ID': 'sid', 'GRID': 20, 'DBH_MODEL': 2}" 0.5
if [ -f "$quesnel" ]; then
  results qgis_quesnel "$quesnel" "$work/quesnel" "{'LOAD_LABELS': True}" 0.1
fi
dialog qgis_crownmap_dialog treetops:crownmap
dialog qgis_tune_dialog treetops:tune
dialog qgis_treematch_dialog treetops:treematch
change_results qgis_change "$work/change" "{'ALIGN': True, 'STANDS': '$work/stands.gpkg', 'STAND_ID': 'sid', 'GRID': 40}" 0.5
dialog qgis_change_dialog treetops:change "$work/date1.tif" "$work/date2.tif"
