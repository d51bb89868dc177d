#!/usr/bin/env bash
# The picture of docs/qgis_plugin.png: QGIS under Xvfb with the sample forest's results of
# "Tree tops and crowns" loaded and styled, and the algorithm's dialog open.
#   tools/qgis-screenshot.sh [BUILD_BIN] [PNG]
# Needs qgis, python3-qgis and xvfb (tools/setup.sh installs them) and a build of forestgen and
# crownmap (default build/bin). The QGIS settings used are a throw-away profile's.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$(cd "${1:-$here/build/bin}" && pwd)"
png="$(realpath -m "${2:-$here/docs/qgis_plugin.png}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bin/forestgen" "$work/forest" --seed 1 > /dev/null
gdal_translate -q -of GTiff -a_srs EPSG:32633 "$work/forest.bin" "$work/forest.tif"
export QGIS_CUSTOM_CONFIG_PATH="$work/profile"
"$here/tools/install-qgis-plugin.sh" --programs "$bin" > /dev/null

cat > "$work/shot.py" <<PY
import os
from qgis.core import QgsApplication, QgsProject, QgsRasterLayer
from qgis.PyQt.QtCore import QTimer
from qgis.utils import iface
import processing

forest = QgsRasterLayer('$work/forest.tif', 'forest (canopy height)')
QgsProject.instance().addMapLayer(forest)
parameters = {'CHM': '$work/forest.tif', 'OUTDIR': '$work/out'}
processing.runAndLoadResults('treetops:crownmap', parameters)
window = iface.mainWindow()
window.setGeometry(0, 0, 1400, 900)
window.showMaximized()
dialog = processing.createAlgorithmDialog('treetops:crownmap', parameters)

def arrange():
    # The label rasters under the outlines and tops, one of them shown over the heights.
    root = QgsProject.instance().layerTreeRoot()
    for layer in QgsProject.instance().mapLayers().values():
        if isinstance(layer, QgsRasterLayer) and layer.name().startswith('crowns_'):
            node = root.findLayer(layer.id())
            moved = node.clone()
            moved.setItemVisibilityChecked(layer.name() == 'crowns_flood')
            root.insertChildNode(len(root.children()) - 1, moved)
            node.parent().removeChildNode(node)
    canvas = iface.mapCanvas()
    extent = forest.extent()
    extent.scale(0.4)
    canvas.setExtent(extent)
    canvas.refreshAllLayers()
    dialog.setGeometry(860, 90, 520, 760)
    dialog.show()

def shoot():
    QgsApplication.primaryScreen().grabWindow(0).save('$png')
    QgsApplication.exit(0)

QTimer.singleShot(2000, arrange)
QTimer.singleShot(9000, shoot)
PY

xvfb-run -a -s "-screen 0 1400x900x24" \
  qgis --noversioncheck --nologo --code "$work/shot.py" > "$work/qgis.log" 2>&1 || true
[ -s "$png" ] || { echo "qgis-screenshot.sh: no picture made; QGIS said:" >&2; tail -20 "$work/qgis.log" >&2; exit 1; }
echo "$png"
