"""Layers given to the programs as files, and their outputs loaded with a style."""

import random

from qgis.core import (QgsColorRampShader, QgsFillSymbol, QgsMarkerSymbol, QgsPalettedRasterRenderer,
                       QgsProcessingContext, QgsProcessingException, QgsProcessingLayerPostProcessorInterface,
                       QgsProcessingUtils, QgsProperty, QgsRasterFileWriter, QgsRasterLayer, QgsRasterPipe,
                       QgsRasterRange, QgsRasterShader, QgsSingleBandPseudoColorRenderer, QgsSymbolLayer,
                       QgsVectorLayer)
from qgis.PyQt.QtGui import QColor

def raster_path(layer, context, feedback):
    """The layer's file, or a temporary GeoTIFF of it for a layer that is not one."""
    if layer.providerType() == 'gdal':
        return layer.source()
    path = QgsProcessingUtils.generateTempFilename('chm.tif')
    writer = QgsRasterFileWriter(path)
    writer.setOutputFormat('GTiff')
    pipe = QgsRasterPipe()
    if not pipe.set(layer.dataProvider().clone()):
        raise QgsProcessingException('the raster %s cannot be copied to a file' % layer.name())
    error = writer.writeRaster(pipe, layer.width(), layer.height(), layer.extent(), layer.crs(),
                               context.transformContext())
    if error != QgsRasterFileWriter.NoError:
        raise QgsProcessingException('the raster %s cannot be written to %s' % (layer.name(), path))
    feedback.pushInfo('%s written to %s for the program' % (layer.name(), path))
    return path


# treematch's points: pairs green, missed trees red, false tops orange.
POINT_COLOURS = {'points_matched': '40,180,60', 'points_missed': '220,30,30', 'points_false': '255,150,0'}


class Style(QgsProcessingLayerPostProcessorInterface):
    """Styles a layer once Processing has loaded it into the project."""
    # Processing keeps no reference of its own; the instances are kept here.
    kept = []

    def __init__(self, kind):
        super().__init__()
        self.kind = kind

    def postProcessLayer(self, layer, context, feedback):  # noqa: N802 (QGIS's name)
        if isinstance(layer, QgsVectorLayer) and self.kind == 'tops':
            style_tops(layer)
        elif isinstance(layer, QgsVectorLayer) and self.kind == 'outlines':
            style_outlines(layer)
        elif isinstance(layer, QgsVectorLayer) and self.kind in POINT_COLOURS:
            layer.renderer().setSymbol(QgsMarkerSymbol.createSimple(
                {'name': 'circle', 'size': '2.2', 'color': POINT_COLOURS[self.kind], 'outline_color': 'black'}))
        elif isinstance(layer, QgsRasterLayer) and self.kind == 'labels':
            style_labels(layer)
        layer.triggerRepaint()


def style_tops(layer):
    """Points sized by height: 1 mm for 5 m, 4 mm for 40 m."""
    symbol = QgsMarkerSymbol.createSimple({'name': 'circle', 'color': '30,160,40,220', 'outline_color': 'white',
                                           'outline_width': '0.2'})
    field = 'height' if layer.fields().indexOf('height') >= 0 else None
    if field:
        symbol.symbolLayer(0).setDataDefinedProperty(
            QgsSymbolLayer.PropertySize, QgsProperty.fromExpression('scale_linear("height", 0, 40, 0.5, 4)'))
    layer.renderer().setSymbol(symbol)


def style_outlines(layer):
    """Outlines only: grown crowns in white, every other polygon layer in yellow."""
    colour = '255,255,255' if layer.name() == 'crowns_grow' else '255,220,0'
    symbol = QgsFillSymbol.createSimple({'style': 'no', 'outline_color': colour, 'outline_width': '0.3'})
    layer.renderer().setSymbol(symbol)


def style_labels(layer):
    """Random colours a label, 0 (no crown) transparent."""
    provider = layer.dataProvider()
    provider.setUserNoDataValue(1, [QgsRasterRange(0, 0)])
    stats = provider.bandStatistics(1)
    top = int(stats.maximumValue) if stats.maximumValue == stats.maximumValue else 0
    colours = random.Random(top)

    def colour():
        return QColor.fromHsv(colours.randrange(360), 150 + colours.randrange(106), 150 + colours.randrange(106), 190)
    if top <= 4096:
        classes = [QgsPalettedRasterRenderer.Class(value, colour()) for value in range(1, top + 1)]
        layer.setRenderer(QgsPalettedRasterRenderer(provider, 1, classes))
        return
    # Many crowns: 256 colours, each for a run of labels (neighbouring crowns seldom have near labels).
    ramp = QgsColorRampShader(1, top, None, QgsColorRampShader.Discrete)
    ramp.setColorRampItemList([QgsColorRampShader.ColorRampItem(1 + (top - 1) * (i + 1) / 256.0, colour())
                               for i in range(256)])
    shader = QgsRasterShader()
    shader.setRasterShaderFunction(ramp)
    layer.setRenderer(QgsSingleBandPseudoColorRenderer(provider, 1, shader))


def load_on_completion(context, path, name, kind, output_name=None):
    """Adds the layer to those Processing loads into the project when the algorithm ends."""
    details = QgsProcessingContext.LayerDetails(name, context.project(), output_name or name)
    style = Style(kind)
    Style.kept.append(style)
    details.setPostProcessor(style)
    context.addLayerToLoadOnCompletion(path, details)
