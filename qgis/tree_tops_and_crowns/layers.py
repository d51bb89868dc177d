"""Layers given to the programs as files, and their outputs loaded with a style, each run's
layers in one group of their own, vectors above rasters."""

import colorsys
import os

from qgis.core import (QgsBasicNumericFormat, QgsClassificationEqualInterval, QgsColorRampLegendNodeSettings,
                       QgsColorRampShader, QgsFillSymbol, QgsGradientColorRamp,
                       QgsGraduatedSymbolRenderer, QgsMarkerSymbol, QgsPalLayerSettings, QgsPalettedRasterRenderer,
                       QgsProcessingContext, QgsProcessingException, QgsProcessingLayerPostProcessorInterface,
                       QgsProcessingUtils, QgsProject, QgsRasterBandStats, QgsRasterFileWriter, QgsRasterLayer,
                       QgsRasterPipe, QgsRasterRange, QgsRasterShader, QgsRendererRange, QgsRuleBasedRenderer,
                       QgsSingleBandPseudoColorRenderer, QgsSingleSymbolRenderer, QgsStyle, QgsTextFormat,
                       QgsTextBufferSettings, QgsVectorLayer, QgsVectorLayerSimpleLabeling)
from qgis.PyQt.QtGui import QColor

# Marks a layer these algorithms loaded (a label raster is no canopy height raster to offer).
OUTPUT_PROPERTY = 'tree_tops_and_crowns/output'


def raster_path(layer, context, feedback):
    """The layer's file, or a temporary GeoTIFF of it for a layer that is not one."""
    if layer is None:
        raise QgsProcessingException('give a canopy height raster')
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


# The names of the layers in the project, each distinct: a file's name (crowns_flood.tif) or a layer of crowns.gpkg.
TITLES = {'tops': 'Tree tops', 'crowns_flood': 'Crowns (flooding)', 'crowns_grow': 'Crowns (growing)',
          'stands': 'Stands', 'crowns_flood.tif': 'Crown labels (flooding)',
          'crowns_grow.tif': 'Crown labels (growing)', 'grid.tif': 'Grid',
          'trees': 'Trees by status', 'lost_crowns': 'Lost crowns', 'change_stands': 'Stands (change)',
          'change.tif': 'Height change', 'change_grid.tif': 'Change grid'}
# Their places in the run's group, from the top: points, outlines, stands, then the rasters.
RANKS = ['tops', 'trees', 'crowns_flood', 'crowns_grow', 'lost_crowns', 'stands', 'change_stands', 'grid',
         'change_grid', 'height_change', 'labels']
# Grids of figures, loaded hidden: the stands show the same figures.
HIDDEN = {'grid', 'change_grid'}


def layer_title(name):
    return TITLES.get(name, name)


# treematch's points: pairs green, missed trees red, false tops orange.
POINT_COLOURS = {'points_matched': '40,180,60', 'points_missed': '220,30,30', 'points_false': '255,150,0'}
OUTLINE_COLOURS = {'crowns_flood': '255,220,0', 'crowns_grow': '255,255,255', 'lost_crowns': '230,20,20'}
# The trees of two dates by their status: (status, legend, colour, outline).
STATUSES = [('lost', 'Lost (cut, fallen or broken)', '230,20,20', 'black'),
            ('new', 'New (ingrowth or released)', '40,190,60', 'black'),
            ('unmatched', 'Unmatched', '150,150,150', '90,90,90'),
            ('outside', 'Outside the other date', '205,205,205', '120,120,120')]
KEPT_COLOUR = '60,130,230'



class RunGroup:
    """The layer tree group of one run's layers, named after the output folder: the group of an
    earlier run into the same folder (whose layers are those of the same files), else a new one
    at the top ("out (2)" when a group of that name holds another folder's)."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.name = os.path.basename(os.path.normpath(folder)) or folder
        self.group = None

    def _group(self, root):
        name, n = self.name, 1
        while root.findGroup(name) is not None:
            group = root.findGroup(name)
            if group.customProperty(OUTPUT_PROPERTY + '/folder') == self.folder:
                return group
            n += 1
            name = '%s (%d)' % (self.name, n)
        group = root.insertGroup(0, name)
        group.setCustomProperty(OUTPUT_PROPERTY + '/folder', self.folder)
        return group

    def place(self, layer, kind, project):
        root = project.layerTreeRoot()
        node = root.findLayer(layer.id())
        if node is None:
            return
        if self.group is None:
            self.group = self._group(root)
        rank = RANKS.index(kind) if kind in RANKS else len(RANKS)
        layer.setCustomProperty(OUTPUT_PROPERTY + '/rank', rank)
        position = sum(1 for child in self.group.children()
                       if getattr(child, 'layer', None) and child.layer() is not None
                       and int(child.layer().customProperty(OUTPUT_PROPERTY + '/rank', 99)) <= rank)
        moved = node.clone()
        self.group.insertChildNode(position, moved)
        node.parent().removeChildNode(node)
        if kind == 'labels':
            # A legend of thousands of crowns stays closed; one label raster shown at a time.
            moved.setExpanded(False)
            shown = [c for c in self.group.findLayers() if c is not moved and c.layer() is not None
                     and c.layer().customProperty(OUTPUT_PROPERTY) == 'labels' and c.isVisible()]
            moved.setItemVisibilityChecked(not shown)
        if kind in HIDDEN:
            # Over the heights only when asked for: the stands show the same figures.
            moved.setItemVisibilityChecked(False)


class Style(QgsProcessingLayerPostProcessorInterface):
    """Styles a layer once Processing has loaded it into the project and puts it into its run's group."""
    # Processing keeps no reference of its own; the instances are kept here.
    kept = []

    def __init__(self, kind, name, group=None):
        super().__init__()
        self.kind = kind
        self.name = name
        self.group = group

    def postProcessLayer(self, layer, context, feedback):  # noqa: N802 (QGIS's name)
        layer.setName(self.name)
        layer.setCustomProperty(OUTPUT_PROPERTY, self.kind)
        if self.group is not None:
            self.group.place(layer, self.kind, context.project() or QgsProject.instance())
        try:
            style(layer, self.kind)
        except Exception as e:  # noqa: BLE001 (a style that fails leaves the layer loaded, as QGIS draws it)
            feedback.reportError('%s is shown in QGIS\'s own style: %s: %s' % (self.name, type(e).__name__, e))
        layer.triggerRepaint()


def style(layer, kind):
    if isinstance(layer, QgsVectorLayer):
        if kind == 'tops':
            style_tops(layer)
        elif kind in OUTLINE_COLOURS:
            style_outlines(layer, OUTLINE_COLOURS[kind])
        elif kind == 'stands':
            style_stands(layer)
        elif kind == 'trees':
            style_change_trees(layer)
        elif kind == 'change_stands':
            style_change_stands(layer)
        elif kind in POINT_COLOURS:
            layer.setRenderer(QgsSingleSymbolRenderer(QgsMarkerSymbol.createSimple(
                {'name': 'circle', 'size': '2.2', 'color': POINT_COLOURS[kind], 'outline_color': 'black'})))
    elif isinstance(layer, QgsRasterLayer):
        if kind == 'labels':
            style_labels(layer)
        elif kind == 'grid':
            style_grid(layer)
        elif kind == 'change_grid':
            style_grid(layer, 'lost_per_ha', 'Reds')
        elif kind == 'height_change':
            style_height_change(layer)


def _ramp(name, fallback):
    ramp = QgsStyle.defaultStyle().colorRamp(name)
    return ramp if ramp is not None else QgsGradientColorRamp(QColor(*fallback[0]), QColor(*fallback[1]))


def _classes(layer, field, count):
    """count ranges of equal width over the field's values."""
    return QgsClassificationEqualInterval().classes(layer, field, count)


def style_tops(layer):
    """Points graduated by height: from 1 mm for the lowest class to 4 mm for the highest, with a legend."""
    if layer.fields().indexOf('height') < 0:
        layer.setRenderer(QgsSingleSymbolRenderer(QgsMarkerSymbol.createSimple(
            {'name': 'circle', 'color': '30,160,40,220', 'outline_color': 'white', 'outline_width': '0.2'})))
        return
    breaks = _classes(layer, 'height', 5)
    ranges = []
    for i, c in enumerate(breaks):
        symbol = QgsMarkerSymbol.createSimple({'name': 'circle', 'color': '30,160,40,220', 'outline_color': 'white',
                                               'outline_width': '0.2'})
        symbol.setSize(1.0 + 3.0 * i / max(1, len(breaks) - 1))
        ranges.append(QgsRendererRange(c.lowerBound(), c.upperBound(), symbol,
                                       '%.0f – %.0f m' % (c.lowerBound(), c.upperBound())))
    renderer = QgsGraduatedSymbolRenderer('height', ranges)
    renderer.setGraduatedMethod(QgsGraduatedSymbolRenderer.GraduatedSize)
    layer.setRenderer(renderer)


def style_outlines(layer, colour, width='0.3'):
    """Outlines only, the legend's symbol the same."""
    layer.setRenderer(QgsSingleSymbolRenderer(
        QgsFillSymbol.createSimple({'style': 'no', 'outline_color': colour, 'outline_width': width})))


def style_stands(layer):
    """Filled by trees per hectare (light to dark green, half transparent), labelled by their ids."""
    _fill_by(layer, 'trees_per_ha', 'Greens', ((237, 248, 233), (0, 109, 44)), 'trees/ha')
    _label(layer, '"stand_id"' if layer.fields().indexOf('stand_id') >= 0 else None)


def style_change_stands(layer):
    """Dark outlines (over the height change), labelled by id, the trees lost and new, and the
    kept trees' mean growth."""
    style_outlines(layer, '30,30,30', '0.6')
    if layer.fields().indexOf('stand_id') >= 0 and layer.fields().indexOf('lost') >= 0:
        _label(layer, "\"stand_id\" || '\\n' || \"lost\" || ' lost, ' || coalesce(\"new\", 0) || ' new'"
                      " || coalesce('\\nkept +' || format_number(\"mean_height_growth_m\", 2) || ' m', '')")
    elif layer.fields().indexOf('stand_id') >= 0:
        _label(layer, '"stand_id"')


def _fill_by(layer, field, ramp_name, fallback, unit):
    """Five classes of the field on a ramp, half transparent, dark outlines; outlines only without it."""
    if layer.fields().indexOf(field) < 0 or layer.featureCount() == 0:
        style_outlines(layer, '40,40,40')
        return
    # As many classes as values, up to five, so that no two classes of a few stands read alike.
    values = {f[field] for f in layer.getFeatures() if isinstance(f[field], (int, float))}
    breaks = _classes(layer, field, max(1, min(5, len(values))))
    ramp = _ramp(ramp_name, fallback)
    ranges = []
    for i, c in enumerate(breaks):
        symbol = QgsFillSymbol.createSimple({'color': ramp.color(i / max(1, len(breaks) - 1)).name(),
                                             'outline_color': '40,40,40', 'outline_width': '0.4'})
        ranges.append(QgsRendererRange(c.lowerBound(), c.upperBound(), symbol, '%s – %s %s' % (
            _figure(c.lowerBound(), c.upperBound() - c.lowerBound()),
            _figure(c.upperBound(), c.upperBound() - c.lowerBound()), unit)))
    layer.setRenderer(QgsGraduatedSymbolRenderer(field, ranges))
    layer.setOpacity(0.45)


def _figure(value, width):
    """A class bound with the decimals its class width needs (at most 2)."""
    decimals = 0 if width >= 10 or width == 0 else 1 if width >= 1 else 2
    return '%.*f' % (decimals, value)


def _label(layer, expression):
    if not expression:
        return
    settings = QgsPalLayerSettings()
    settings.fieldName = expression
    settings.isExpression = not (expression.startswith('"') and expression.endswith('"')
                                 and expression.count('"') == 2)
    if not settings.isExpression:
        settings.fieldName = expression.strip('"')
    text = QgsTextFormat()
    text.setSize(10)
    buffer = QgsTextBufferSettings()
    buffer.setEnabled(True)
    text.setBuffer(buffer)
    settings.setFormat(text)
    layer.setLabeling(QgsVectorLayerSimpleLabeling(settings))
    layer.setLabelsEnabled(True)


def _point(colour, size, outline='white'):
    return QgsMarkerSymbol.createSimple({'name': 'circle', 'color': colour, 'outline_color': outline,
                                         'outline_width': '0.2', 'size': str(size)})


def growth_classes(values, count=4):
    """The kept trees' growth classes: one below 0 m (a tree shorter at the second date), then count
    of equal width from 0 to the growth of the 95th percentile, the last open; [(low, high)], None
    for open ends."""
    grown = sorted(v for v in values if v is not None and v == v and v >= 0)
    # To the 95th percentile: a few odd pairs (a cut tree and a young one) do not stretch the classes.
    top = grown[min(len(grown) - 1, int(0.95 * len(grown)))] if grown else 1.0
    top = top if top > 0 else 1.0
    width = top / count
    return [(None, 0.0)] + [(i * width, (i + 1) * width if i + 1 < count else None) for i in range(count)]


def style_change_trees(layer):
    """Rules by status: lost red, new green, unmatched and outside grey, kept blue sized by their
    height growth (below 0 m smallest), each with its legend."""
    root = QgsRuleBasedRenderer.Rule(None)
    if layer.fields().indexOf('status') < 0:
        layer.setRenderer(QgsSingleSymbolRenderer(_point(KEPT_COLOUR, 2)))
        return
    growth = layer.fields().indexOf('height_growth_m')
    kept = QgsRuleBasedRenderer.Rule(None, 0, 0, "\"status\" = 'kept'", 'Kept, by height growth')
    if growth >= 0:
        values = [f['height_growth_m'] for f in layer.getFeatures("\"status\" = 'kept'")]
        classes = growth_classes([v for v in values if isinstance(v, (int, float))])
        for i, (low, high) in enumerate(classes):
            conditions = (['"height_growth_m" >= %r' % low] if low is not None else []) + \
                         (['"height_growth_m" < %r' % high] if high is not None else [])
            if low is None:
                label = 'shorter (below 0 m)'
            elif high is None:
                label = '%.2f m and more' % low
            else:
                label = '%.2f – %.2f m' % (low, high)
            kept.appendChild(QgsRuleBasedRenderer.Rule(_point(KEPT_COLOUR, 1.0 + 3.0 * i / (len(classes) - 1)),
                                                       0, 0, ' AND '.join(conditions), label))
    else:
        kept.setSymbol(_point(KEPT_COLOUR, 2))
    root.appendChild(kept)
    for status, label, colour, outline in STATUSES:
        size = 2.6 if status in ('lost', 'new') else 2.0
        root.appendChild(QgsRuleBasedRenderer.Rule(_point(colour, size, outline), 0, 0,
                                                   "\"status\" = '%s'" % status, label))
    layer.setRenderer(QgsRuleBasedRenderer(root))


def style_height_change(layer):
    """Band 1, the height change, on a diverging ramp: losses red, growth blue, no change pale, its
    ends at the 2 % and 98 % of the values so that the growth of a metre shows beside the cuts."""
    provider = layer.dataProvider()
    band = band_named(layer, 'height_change_m', 1)
    low, high = provider.cumulativeCut(band, 0.02, 0.98)
    low = min(low, -0.5) if low == low else -0.5
    high = max(high, 0.5) if high == high else 0.5
    # Light colours at a quarter of each end: a metre of growth shows beside cuts of twenty.
    colours = [(low, (178, 24, 43)), (low / 4, (239, 138, 98)), (0.0, (247, 247, 247)),
               (high / 4, (103, 169, 207)), (high, (33, 102, 172))]
    ramp = QgsColorRampShader(low, high)
    ramp.setColorRampType(QgsColorRampShader.Interpolated)
    ramp.setColorRampItemList([QgsColorRampShader.ColorRampItem(value, QColor(*rgb), '%+.1f m' % value)
                               for value, rgb in colours])
    ramp.setClip(False)
    legend = QgsColorRampLegendNodeSettings()
    figures = QgsBasicNumericFormat()
    figures.setNumberDecimalPlaces(1)
    figures.setShowPlusSign(True)
    legend.setNumericFormat(figures)
    legend.setSuffix(' m')
    ramp.setLegendSettings(legend)
    shader = QgsRasterShader()
    shader.setRasterShaderFunction(ramp)
    renderer = QgsSingleBandPseudoColorRenderer(provider, band, shader)
    renderer.setClassificationMin(low)
    renderer.setClassificationMax(high)
    layer.setRenderer(renderer)


def band_named(layer, name, fallback=1):
    for band in range(1, layer.bandCount() + 1):
        if layer.bandName(band).endswith(': ' + name) or layer.bandName(band) == name:
            return band
    return fallback


def style_grid(layer, figure='trees_per_ha', ramp_name='Viridis'):
    """One band, trees per hectare (or figure), on a ramp from its lowest to its highest value (the
    others are chosen in the layer's properties by their names)."""
    band = band_named(layer, figure, 1)
    stats = layer.dataProvider().bandStatistics(band, QgsRasterBandStats.Min | QgsRasterBandStats.Max)
    low, high = stats.minimumValue, stats.maximumValue
    if not (high > low):
        high = low + 1.0
    ramp = QgsColorRampShader(low, high, _ramp(ramp_name, ((68, 1, 84), (253, 231, 37))))
    ramp.classifyColorRamp(5, band, layer.extent(), layer.dataProvider())
    shader = QgsRasterShader()
    shader.setRasterShaderFunction(ramp)
    renderer = QgsSingleBandPseudoColorRenderer(layer.dataProvider(), band, shader)
    renderer.setClassificationMin(low)
    renderer.setClassificationMax(high)
    layer.setRenderer(renderer)
    layer.setOpacity(0.8)


def label_colour(label):
    """A colour of a crown's id: consecutive ids (neighbours along a row) far apart in hue by the
    golden ratio, saturation and value from a hash of the id, so that no run of ids shares one."""
    hashed = (label * 2654435761) & 0xFFFFFFFF
    hue = (label * 0.6180339887498949) % 1.0
    saturation = 0.55 + 0.4 * ((hashed >> 8) & 0xFF) / 255.0
    value = 0.7 + 0.3 * ((hashed >> 16) & 0xFF) / 255.0
    r, g, b = colorsys.hsv_to_rgb(hue, saturation, value)
    return QColor(int(r * 255), int(g * 255), int(b * 255), 200)


def style_labels(layer):
    """A paletted raster: one colour an id (label_colour), 0 (no crown) transparent."""
    provider = layer.dataProvider()
    provider.setUserNoDataValue(1, [QgsRasterRange(0, 0)])
    stats = provider.bandStatistics(1, QgsRasterBandStats.Max)
    top = int(stats.maximumValue) if stats.maximumValue == stats.maximumValue else 0
    classes = [QgsPalettedRasterRenderer.Class(value, label_colour(value), str(value)) for value in range(1, top + 1)]
    layer.setRenderer(QgsPalettedRasterRenderer(provider, 1, classes))


def load_on_completion(context, path, name, kind, output_name=None, group=None):
    """Adds the layer to those Processing loads into the project when the algorithm ends."""
    details = QgsProcessingContext.LayerDetails(name, context.project(), output_name or name)
    details.forceName = True
    post = Style(kind, name, group)
    Style.kept.append(post)
    details.setPostProcessor(post)
    context.addLayerToLoadOnCompletion(path, details)
