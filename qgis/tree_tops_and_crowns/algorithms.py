"""The algorithms: crownmap, crownmap tune and treematch as Processing algorithms."""

import csv
import html
import os
import time

from osgeo import ogr
from qgis.core import (QgsFeature, QgsFeatureSink, QgsField, QgsFields, QgsProcessing, QgsProcessingAlgorithm,
                       QgsProcessingException, QgsProcessingOutputFile, QgsProcessingOutputHtml,
                       QgsProcessingOutputRasterLayer, QgsProcessingOutputVectorLayer,
                       QgsProcessingParameterFeatureSink, QgsProcessingUtils, QgsWkbTypes)
from qgis.PyQt.QtCore import QVariant

from . import layers, parameters, programs

# Formats the programs open through GDAL/OGR as they are; other layers are written to a GeoPackage first.
VECTOR_FORMATS = ['gpkg', 'shp', 'geojson', 'fgb', 'gml', 'kml', 'sqlite', 'csv', 'tsv']


class ProgramAlgorithm(QgsProcessingAlgorithm):
    """An algorithm whose parameters are the options of a program's (sub)command."""

    # Options the algorithm gives itself (an output file of its own).
    handled = ()

    def __init__(self, program, table, command=None):
        super().__init__()
        self.program = program
        self.table = table
        self.command = command
        self.made = []

    def createInstance(self):  # noqa: N802 (QGIS's names throughout)
        return type(self)(self.program, self.table, self.command)

    def group(self):
        return ''

    def groupId(self):  # noqa: N802
        return ''

    def initAlgorithm(self, config=None):  # noqa: N802
        self.made = parameters.add_to(self, self.table, self.handled)
        self.add_outputs()

    def add_outputs(self):
        pass

    def vector_path(self, parameters_, name, context, feedback, value=None):
        """The file of a vector layer parameter ('' when not set), written to a GeoPackage when it is none."""
        if value is not None:
            parameters_ = {name: value}
        if parameters_.get(name) in (None, ''):
            return ''
        path = self.parameterAsCompatibleSourceLayerPath(parameters_, name, context, VECTOR_FORMATS, 'gpkg',
                                                         feedback)
        if not path:
            raise QgsProcessingException('the layer of %s cannot be given to %s as a file' % (name, self.name()))
        return path

    def option_arguments(self, parameters_, context, feedback):
        return parameters.option_arguments(
            self, self.made, parameters_, context,
            lambda parameter, option: self.vector_path(parameters_, parameter.name(), context, feedback))

    def run_program(self, arguments, feedback, output_folder=None, stdout_path=None, stages=None):
        try:
            return programs.run(arguments, feedback, stdout_path=stdout_path, output_folder=output_folder,
                                stages=stages)
        except programs.Cancelled:
            raise QgsProcessingException('%s cancelled: it was stopped, and what it had begun is removed'
                                         % self.displayName())
        except programs.Failed as e:
            raise QgsProcessingException(str(e))

    def helpUrl(self):  # noqa: N802
        return ''

    def shortHelpString(self):  # noqa: N802
        return self.table.get('description', '')


def _written_since(path, start):
    return os.path.isfile(path) and os.path.getmtime(path) >= start


class CrownmapAlgorithm(ProgramAlgorithm):
    """crownmap CHM OUTDIR [options]: tree tops and crowns in a GeoPackage and label rasters."""

    def name(self):
        return 'crownmap'

    def displayName(self):  # noqa: N802
        return 'Tree tops and crowns'

    def add_outputs(self):
        self.addOutput(QgsProcessingOutputFile('GEOPACKAGE', 'GeoPackage of tops and crowns (crowns.gpkg)'))
        self.addOutput(QgsProcessingOutputVectorLayer('TOPS', 'Tree tops', QgsProcessing.TypeVectorPoint))
        for method in ('flood', 'grow'):
            self.addOutput(QgsProcessingOutputVectorLayer('CROWNS_%s' % method.upper(), 'Crowns (%s)' % method,
                                                          QgsProcessing.TypeVectorPolygon))
            self.addOutput(QgsProcessingOutputRasterLayer('CROWNS_%s_RASTER' % method.upper(),
                                                          'Crown labels (%s)' % method))
        self.addOutput(QgsProcessingOutputFile('RUN_JSON', 'Record of the run (run.json)'))

    def processAlgorithm(self, parameters_, context, feedback):  # noqa: N802
        chm = layers.raster_path(self.parameterAsRasterLayer(parameters_, 'CHM', context), context, feedback)
        outdir = self.parameterAsFileOutput(parameters_, 'OUTDIR', context)
        arguments = [self.program] + ([self.command] if self.command else []) + [chm, outdir]
        arguments += self.option_arguments(parameters_, context, feedback)
        start = time.time() - 1.0
        self.run_program(arguments, feedback, output_folder=outdir, stages={'tiles': (0, 90), '': (90, 100)})
        return self.collect_outputs(outdir, start, context)

    def collect_outputs(self, outdir, start, context):
        results = {'OUTDIR': outdir}
        gpkg = os.path.join(outdir, 'crowns.gpkg')
        if os.path.isfile(gpkg):
            results['GEOPACKAGE'] = gpkg
            source = ogr.Open(gpkg)
            names = [source.GetLayer(i).GetName() for i in range(source.GetLayerCount())] if source else []
            source = None
            for layer_name in names:
                path = '%s|layername=%s' % (gpkg, layer_name)
                key = layer_name.upper()
                results[key] = path
                layers.load_on_completion(context, path, layer_name, 'tops' if layer_name == 'tops' else 'outlines',
                                          key)
        for entry in sorted(os.listdir(outdir)):
            path = os.path.join(outdir, entry)
            if entry.endswith('.tif') and _written_since(path, start):
                key = entry[:-4].upper() + '_RASTER'
                results[key] = path
                layers.load_on_completion(context, path, entry[:-4],
                                          'labels' if entry.startswith('crowns_') else 'plain', key)
        run_json = os.path.join(outdir, 'run.json')
        if os.path.isfile(run_json):
            results['RUN_JSON'] = run_json
        return results


class TuneAlgorithm(ProgramAlgorithm):
    """crownmap tune CHM REFERENCE OUTDIR [options]: the settings that fit the field plots best."""

    def name(self):
        return 'tune'

    def displayName(self):  # noqa: N802
        return 'Choose settings from field plots'

    def add_outputs(self):
        self.addOutput(QgsProcessingOutputFile('SETTINGS', 'Chosen settings (tune.json)'))
        self.addOutput(QgsProcessingOutputFile('TABLE', 'Settings tried (tune.csv)'))
        self.addOutput(QgsProcessingOutputHtml('REPORT', 'Report'))

    def processAlgorithm(self, parameters_, context, feedback):  # noqa: N802
        chm = layers.raster_path(self.parameterAsRasterLayer(parameters_, 'CHM', context), context, feedback)
        reference = self.vector_path(parameters_, 'REFERENCE', context, feedback)
        outdir = self.parameterAsFileOutput(parameters_, 'OUTDIR', context)
        arguments = [self.program, 'tune', chm, reference, outdir]
        arguments += self.option_arguments(parameters_, context, feedback)
        self.run_program(arguments, feedback, output_folder=outdir)
        settings = os.path.join(outdir, 'tune.json')
        table = os.path.join(outdir, 'tune.csv')
        report = QgsProcessingUtils.generateTempFilename('tune.html')
        write_report(settings, table, report)
        return {'OUTDIR': outdir, 'SETTINGS': settings, 'TABLE': table, 'REPORT': report}


def write_report(settings, table, report):
    """An HTML page of the chosen settings and the table of the settings tried."""
    parts = ['<html><head><meta charset="utf-8"><title>Chosen settings</title></head><body>',
             '<h2>Chosen settings</h2>']
    if os.path.isfile(settings):
        with open(settings, encoding='utf-8') as f:
            parts.append('<pre>%s</pre>' % html.escape(f.read()))
    if os.path.isfile(table):
        parts.append('<h2>Settings tried</h2><table border="1" cellspacing="0" cellpadding="3">')
        with open(table, encoding='utf-8', newline='') as f:
            for i, row in enumerate(csv.reader(f)):
                cell = 'th' if i == 0 else 'td'
                parts.append('<tr>%s</tr>' % ''.join('<%s>%s</%s>' % (cell, html.escape(c), cell) for c in row))
        parts.append('</table>')
    parts.append('</body></html>')
    with open(report, 'w', encoding='utf-8') as f:
        f.write('\n'.join(parts))


class TreematchAlgorithm(ProgramAlgorithm):
    """treematch REFERENCE MAXIMA [options]: recall, precision and F-score of detected tops."""

    handled = ('--points',)
    POINT_LAYERS = (('matched', 'MATCHED', 'Matched tops'), ('missed', 'MISSED', 'Missed reference trees'),
                    ('false', 'FALSE', 'False tops'))

    def name(self):
        return 'treematch'

    def displayName(self):  # noqa: N802
        return 'Score tree tops against reference trees'

    def initAlgorithm(self, config=None):  # noqa: N802
        super().initAlgorithm(config)
        self.addParameter(QgsProcessingParameterFeatureSink('OUTPUT', 'Scores', QgsProcessing.TypeVector))
        if any(o['name'] == '--points' for o in self.table['options']):
            for _, key, description in self.POINT_LAYERS:
                self.addOutput(QgsProcessingOutputVectorLayer(key, description + ' (one layer of tops)',
                                                              QgsProcessing.TypeVectorPoint))

    def processAlgorithm(self, parameters_, context, feedback):  # noqa: N802
        reference = self.vector_path(parameters_, 'REFERENCE', context, feedback)
        maxima_layers = self.parameterAsLayerList(parameters_, 'MAXIMA', context)
        if not maxima_layers:
            raise QgsProcessingException('give at least one layer of detected tree tops')
        maxima = [self.vector_path(parameters_, 'MAXIMA', context, feedback, value=layer) for layer in maxima_layers]
        names = dict(zip(maxima, (layer.name() for layer in maxima_layers)))
        arguments = [self.program] + self.option_arguments(parameters_, context, feedback) + ['--', reference] + maxima
        table = QgsProcessingUtils.generateTempFilename('scores.tsv')
        points = None
        if len(maxima) == 1 and any(o['name'] == '--points' for o in self.table['options']):
            points = QgsProcessingUtils.generateTempFilename('points.gpkg')
            arguments[1:1] = ['--points', points]
        self.run_program(arguments, feedback, stdout_path=table)
        with open(table, encoding='utf-8') as f:
            rows = [line.rstrip('\r\n').split('\t') for line in f if line.strip()]
        header, rows = rows[0], rows[1:]
        text_columns = {'file', 'height class'}
        fields = QgsFields()
        for column in header:
            fields.append(QgsField(column.replace(' ', '_'),
                                   QVariant.String if column in text_columns else QVariant.Double))
        sink, sink_id = self.parameterAsSink(parameters_, 'OUTPUT', context, fields, QgsWkbTypes.NoGeometry)
        for row in rows:
            feature = QgsFeature(fields)
            feature.setAttributes([names.get(value, value) if column == 'file' else
                                   value if column in text_columns else
                                   (None if value == 'NA' else float(value))
                                   for column, value in zip(header, row)])
            sink.addFeature(feature, QgsFeatureSink.FastInsert)
        results = {'OUTPUT': sink_id}
        if points:
            for layer_name, key, _ in self.POINT_LAYERS:
                results[key] = '%s|layername=%s' % (points, layer_name)
                layers.load_on_completion(context, results[key], layer_name, 'points_' + layer_name, key)
        return results
