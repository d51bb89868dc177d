"""The algorithms: crownmap, crownmap tune and treematch as Processing algorithms."""

import json
import os
import time

from osgeo import ogr
from qgis.core import (QgsFeature, QgsFeatureSink, QgsField, QgsFields, QgsProcessing, QgsProcessingAlgorithm,
                       QgsProcessingException, QgsProcessingOutputFile, QgsProcessingOutputRasterLayer,
                       QgsProcessingOutputFolder, QgsProcessingOutputVectorLayer, QgsProcessingParameterBoolean,
                       QgsProcessingParameterFolderDestination,
                       QgsProcessingParameterFeatureSink, QgsProcessingParameterFileDestination, QgsProcessingUtils,
                       QgsProject, QgsRasterLayer, QgsWkbTypes)
from qgis.PyQt.QtCore import QVariant

from . import layers, parameters, programs, report

# Formats the programs open through GDAL/OGR as they are; other layers are written to a GeoPackage first.
VECTOR_FORMATS = ['gpkg', 'shp', 'geojson', 'fgb', 'gml', 'kml', 'sqlite', 'csv', 'tsv']


class ProgramAlgorithm(QgsProcessingAlgorithm):
    """An algorithm whose parameters are the options of a program's (sub)command."""

    # Options the algorithm gives itself (an output file of its own).
    handled = ()
    # The help panel's first paragraph.
    intro = ''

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

    def has_option(self, name):
        return any(isinstance(o, dict) and o.get('name') == name for o in self.table.get('options', []))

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
            lambda parameter, option: self.vector_path(parameters_, parameter.name(), context, feedback),
            self.table)

    def command_line(self, options, positional):
        """The program, its command, the options and, after "--", the positional arguments: a file
        or folder whose name begins with "-" is then no option."""
        return [self.program] + ([self.command] if self.command else []) + options + ['--'] + positional

    def run_program(self, arguments, feedback, output_folder=None, stdout_path=None, stages=None):
        try:
            return programs.run(arguments, feedback, stdout_path=stdout_path, output_folder=output_folder,
                                stages=stages)
        except programs.Cancelled:
            raise QgsProcessingException('%s cancelled: it was stopped, and what it had begun is removed'
                                         % self.displayName())
        except programs.Failed as e:
            raise QgsProcessingException(str(e))

    def output_folder(self, parameters_, context):
        """OUTDIR: a folder input (the table's dialog entry) or a folder destination."""
        if isinstance(self.parameterDefinition('OUTDIR'), QgsProcessingParameterFolderDestination):
            folder = self.parameterAsFileOutput(parameters_, 'OUTDIR', context)
        else:
            folder = self.parameterAsFile(parameters_, 'OUTDIR', context)
        if not folder:
            raise QgsProcessingException('give the output folder')
        return folder

    def add_folder_output(self):
        if not isinstance(self.parameterDefinition('OUTDIR'), QgsProcessingParameterFolderDestination):
            self.addOutput(QgsProcessingOutputFolder('OUTDIR', 'Output folder'))

    def require_written(self, paths, start):
        """Fails unless each file was written by this run: a program that ends well without its
        outputs (an option-like value taken for an option, a program of another kind) is no success."""
        missing = [p for p in paths if not _written_since(p, start)]
        if missing:
            raise QgsProcessingException(
                '%s ended without an error but did not write %s: the run gave no result'
                % (os.path.basename(self.program), ', '.join(missing)))

    def helpUrl(self):  # noqa: N802
        return ''

    def shortHelpString(self):  # noqa: N802
        return parameters.help_html(self.table, self.made, self.intro)

    def shortDescription(self):  # noqa: N802
        return str(self.table.get('description', ''))


def _written_since(path, start):
    return os.path.isfile(path) and os.path.getmtime(path) >= start


def canopy_height_layers():
    """The ids of the project's rasters that are no output of these algorithms (a label raster, a
    grid), from the top of the layer tree."""
    root = QgsProject.instance().layerTreeRoot()
    return [node.layer().id() for node in root.findLayers()
            if isinstance(node.layer(), QgsRasterLayer) and not node.layer().customProperty(layers.OUTPUT_PROPERTY)]


def canopy_height_layer():
    """The first of canopy_height_layers(), or None."""
    found = canopy_height_layers()
    return found[0] if found else None


class CrownmapAlgorithm(ProgramAlgorithm):
    """crownmap CHM OUTDIR [options]: tree tops and crowns in a GeoPackage and label rasters."""

    intro = ('Finds the tree tops of a canopy height raster, draws each tree\'s crown by flooding and by '
             'region growing, and measures the trees, the stands and a grid of cells. The outputs are '
             'written into the output folder: crowns.gpkg (the layers tops, crowns_flood, crowns_grow and, '
             'with stands, stands), the crown label rasters crowns_*.tif, grid.tif with a grid, and run.json, '
             'the record of the run. A settings file from "Choose settings from field plots" gives the '
             'kernel, the height limit, the weights and the crown limits; those set here win over it, as on the '
             'command line '
             '(set them to "Not set" to take the file\'s).')

    def name(self):
        return 'crownmap'

    def displayName(self):  # noqa: N802
        return 'Tree tops and crowns'

    def initAlgorithm(self, config=None):  # noqa: N802
        super().initAlgorithm(config)
        chm = self.parameterDefinition('CHM')
        if chm is not None and chm.defaultValue() is None:
            chm.setDefaultValue(canopy_height_layer())
        self.addParameter(QgsProcessingParameterBoolean(
            'LOAD_LABELS', 'Load the crown label rasters', defaultValue=False))

    def add_outputs(self):
        self.add_folder_output()
        self.addOutput(QgsProcessingOutputFile('GEOPACKAGE', 'GeoPackage of tops and crowns (crowns.gpkg)'))
        self.addOutput(QgsProcessingOutputVectorLayer('TOPS', 'Tree tops', QgsProcessing.TypeVectorPoint))
        for method in ('flood', 'grow'):
            self.addOutput(QgsProcessingOutputVectorLayer('CROWNS_%s' % method.upper(), 'Crowns (%s)' % method,
                                                          QgsProcessing.TypeVectorPolygon))
            self.addOutput(QgsProcessingOutputRasterLayer('CROWNS_%s_RASTER' % method.upper(),
                                                          'Crown labels (%s)' % method))
        self.addOutput(QgsProcessingOutputVectorLayer('STANDS', 'Stands with their figures (with stands)',
                                                      QgsProcessing.TypeVectorPolygon))
        self.addOutput(QgsProcessingOutputRasterLayer('GRID_RASTER', 'Grid of the stand figures (with a grid)'))
        self.addOutput(QgsProcessingOutputFile('RUN_JSON', 'Record of the run (run.json)'))

    def processAlgorithm(self, parameters_, context, feedback):  # noqa: N802
        chm = layers.raster_path(self.parameterAsRasterLayer(parameters_, 'CHM', context), context, feedback)
        outdir = self.output_folder(parameters_, context)
        if self.parameterDefinition('SETTINGS') is not None and parameters_.get('SETTINGS'):
            feedback.pushInfo('The kernel, height limit and weights given here win over those of %s.'
                              % self.parameterAsFile(parameters_, 'SETTINGS', context))
        arguments = self.command_line(self.option_arguments(parameters_, context, feedback), [chm, outdir])
        start = time.time() - 1.0
        self.run_program(arguments, feedback, output_folder=outdir, stages={'tiles': (0, 90), '': (90, 100)})
        run_json = os.path.join(outdir, 'run.json')
        self.require_written([run_json], start)
        for line in run_summary(run_json):
            feedback.pushInfo(line)
        return self.collect_outputs(outdir, start, context,
                                    self.parameterAsBoolean(parameters_, 'LOAD_LABELS', context))

    def collect_outputs(self, outdir, start, context, load_labels):
        results = {'OUTDIR': outdir}
        group = layers.RunGroup(outdir)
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
                layers.load_on_completion(context, path, layers.layer_title(layer_name), layer_name, key, group)
        for entry in sorted(os.listdir(outdir)):
            path = os.path.join(outdir, entry)
            if entry.endswith('.tif') and _written_since(path, start):
                key = entry[:-4].upper() + '_RASTER'
                results[key] = path
                if entry.startswith('crowns_') and not load_labels:
                    continue
                kind = 'labels' if entry.startswith('crowns_') else entry[:-4]
                layers.load_on_completion(context, path, layers.layer_title(entry), kind, key, group)
        results['RUN_JSON'] = os.path.join(outdir, 'run.json')
        return results


def read_record(run_json):
    """run.json as a dict ({} when it cannot be read)."""
    try:
        with open(run_json, encoding='utf-8') as f:
            record = json.load(f)
    except (OSError, ValueError):
        return {}
    return record if isinstance(record, dict) else {}


def run_summary(run_json):
    """The lines of the log's end: what the run found, from run.json's counts."""
    record = read_record(run_json)
    counts = record.get('counts') or {}
    words = {'tops': 'tree tops', 'crowns_flood': 'crowns by flooding', 'crowns_grow': 'grown crowns',
             'trees_with_dbh': 'trees with a stem diameter', 'stands': 'stands', 'grid_cells': 'grid cells',
             'grid_cells_with_data': 'grid cells with data', 'tiles': 'tiles'}
    found = ', '.join('%s %s' % (value, words.get(key, key.replace('_', ' ')))
                      for key, value in counts.items() if isinstance(value, (int, float)) and key != 'tiles')
    lines = ['Summary: %s.' % found] if found else []
    for warning in record.get('warnings') or []:
        lines.append('Warning: %s' % warning)
    return lines


class ChangeAlgorithm(ProgramAlgorithm):
    """crownmap change OLD NEW OUTDIR [options]: what became of every tree between two dates."""

    intro = ('Finds the trees of two canopy height rasters of the same forest, flown at two dates, with the same '
             'settings as "Tree tops and crowns", pairs each tree of the first date with at most one of the '
             'second within the largest distance, and tells what became of each: kept (paired; its height and '
             'crown growth), lost (cut, fallen, or dead and broken: the canopy near its top fell by more than the '
             'share given), new (ingrowth, or a tree released from under another) or unmatched (a leader that '
             'split, a tree found at one date only), outside where the other date has no data. The results are '
             'loaded into one group: the trees by status (lost red, new green, kept blue sized by their height '
             'growth), the lost trees\' crowns as red outlines, with stands their figures of change labelled, '
             'and the height change as a raster (losses red, growth blue). Both dates\' own results are in the '
             'output folder\'s folders old and new. A tree under a taller neighbour\'s crown has no top of its own '
             'at that date; dates of different seasons or sensors change heights without any tree changing.')

    def name(self):
        return 'change'

    def displayName(self):  # noqa: N802
        return 'Tree change between two dates'

    def initAlgorithm(self, config=None):  # noqa: N802
        super().initAlgorithm(config)
        # The two upper rasters of the tree, the lower of them (the one added first) the first date.
        found = canopy_height_layers()[:2][::-1]
        for name, layer_id in zip(('OLD', 'NEW'), found):
            raster = self.parameterDefinition(name)
            if raster is not None and raster.defaultValue() is None:
                raster.setDefaultValue(layer_id)

    def add_outputs(self):
        self.add_folder_output()
        self.addOutput(QgsProcessingOutputFile('GEOPACKAGE', 'GeoPackage of the change (change.gpkg)'))
        self.addOutput(QgsProcessingOutputVectorLayer('TREES', 'Trees by status', QgsProcessing.TypeVectorPoint))
        self.addOutput(QgsProcessingOutputVectorLayer('LOST_CROWNS', 'Crowns of the lost trees',
                                                      QgsProcessing.TypeVectorPolygon))
        self.addOutput(QgsProcessingOutputVectorLayer('STANDS', 'Stands with their change (with stands)',
                                                      QgsProcessing.TypeVectorPolygon))
        self.addOutput(QgsProcessingOutputRasterLayer('CHANGE_RASTER', 'Height change and canopy lost (change.tif)'))
        self.addOutput(QgsProcessingOutputRasterLayer('CHANGE_GRID_RASTER',
                                                      'Grid of the change figures (with a grid)'))
        self.addOutput(QgsProcessingOutputFolder('OLD_FOLDER', 'Results of the first date'))
        self.addOutput(QgsProcessingOutputFolder('NEW_FOLDER', 'Results of the second date'))
        self.addOutput(QgsProcessingOutputFile('RUN_JSON', 'Record of the run (run.json)'))

    def processAlgorithm(self, parameters_, context, feedback):  # noqa: N802
        old = layers.raster_path(self.parameterAsRasterLayer(parameters_, 'OLD', context), context, feedback)
        new = layers.raster_path(self.parameterAsRasterLayer(parameters_, 'NEW', context), context, feedback)
        outdir = self.output_folder(parameters_, context)
        arguments = self.command_line(self.option_arguments(parameters_, context, feedback), [old, new, outdir])
        start = time.time() - 1.0
        self.run_program(arguments, feedback, output_folder=outdir, stages=programs.DateStages())
        gpkg, change, run_json = (os.path.join(outdir, name) for name in ('change.gpkg', 'change.tif', 'run.json'))
        self.require_written([gpkg, change, run_json], start)
        for line in change_summary(run_json):
            feedback.pushInfo(line)
        results = {'OUTDIR': outdir, 'GEOPACKAGE': gpkg, 'RUN_JSON': run_json, 'CHANGE_RASTER': change,
                   'OLD_FOLDER': os.path.join(outdir, 'old'), 'NEW_FOLDER': os.path.join(outdir, 'new')}
        group = layers.RunGroup(outdir)
        source = ogr.Open(gpkg)
        names = [source.GetLayer(i).GetName() for i in range(source.GetLayerCount())] if source else []
        source = None
        for layer_name in names:
            path = '%s|layername=%s' % (gpkg, layer_name)
            kind = 'change_stands' if layer_name == 'stands' else layer_name
            results[layer_name.upper()] = path
            layers.load_on_completion(context, path, layers.layer_title(kind), kind, layer_name.upper(), group)
        layers.load_on_completion(context, change, layers.layer_title('change.tif'), 'height_change', 'CHANGE_RASTER',
                                  group)
        grid = os.path.join(outdir, 'change_grid.tif')
        if _written_since(grid, start):
            results['CHANGE_GRID_RASTER'] = grid
            layers.load_on_completion(context, grid, layers.layer_title('change_grid.tif'), 'change_grid',
                                      'CHANGE_GRID_RASTER', group)
        return results


def change_summary(run_json):
    """The lines of the log's end of a change: the trees of each status and the dates' shift."""
    record = read_record(run_json)
    counts = record.get('counts') or {}
    lines = []
    if isinstance(counts.get('trees_old'), int):
        statuses = ', '.join('%s %s' % (counts[s], s) for s in ('kept', 'lost', 'new', 'unmatched', 'outside')
                             if isinstance(counts.get(s), int))
        lines.append('Summary: %s trees at the first date, %s at the second: %s.'
                     % (counts['trees_old'], counts.get('trees_new', '?'), statuses))
    alignment = record.get('alignment') or {}
    shift = alignment.get('shift_m')
    if isinstance(shift, list) and len(shift) == 2 and all(isinstance(v, (int, float)) for v in shift):
        lines.append('%s %.3f m east and %.3f m north of the first (from %s pairs of tall trees, spread %.3f m).'
                     % ('Alignment: the second date was moved back by its shift,' if alignment.get('applied') else
                        'Offset (not applied; "Align the second date on the first" would): the second date lies',
                        shift[0], shift[1], alignment.get('pairs', '?'), alignment.get('spread_m') or 0.0))
    for warning in record.get('warnings') or []:
        lines.append('Warning: %s' % warning)
    return lines


class TuneAlgorithm(ProgramAlgorithm):
    """crownmap tune CHM REFERENCE OUTDIR [options]: the settings that fit the field plots best."""

    intro = ('Runs the detection with every combination of the kernels, height limits and weight sets given '
             'and scores each against the reference trees (recall, precision, F-score); the best is written to '
             'tune.json for "Tree tops and crowns" (its parameter "Detection settings"), every candidate to '
             'tune.csv, and a report with the scores, the ten best candidates and a chart of F against the '
             'height limit to the report file. The cross-validated F (settings chosen without the plots they '
             'are scored on) is the score to expect on the rest of the forest.')

    def name(self):
        return 'tune'

    def displayName(self):  # noqa: N802
        return 'Choose settings from field plots'

    def initAlgorithm(self, config=None):  # noqa: N802
        super().initAlgorithm(config)
        chm = self.parameterDefinition('CHM')
        if chm is not None and chm.defaultValue() is None:
            chm.setDefaultValue(canopy_height_layer())
        self.addParameter(QgsProcessingParameterFileDestination('REPORT', 'Report', 'HTML files (*.html)',
                                                                defaultValue=QgsProcessing.TEMPORARY_OUTPUT))

    def add_outputs(self):
        self.add_folder_output()
        self.addOutput(QgsProcessingOutputFile('SETTINGS', 'Chosen settings (tune.json)'))
        self.addOutput(QgsProcessingOutputFile('TABLE', 'Settings tried (tune.csv)'))

    def processAlgorithm(self, parameters_, context, feedback):  # noqa: N802
        chm = layers.raster_path(self.parameterAsRasterLayer(parameters_, 'CHM', context), context, feedback)
        reference = self.vector_path(parameters_, 'REFERENCE', context, feedback)
        outdir = self.output_folder(parameters_, context)
        report_path = self.parameterAsFileOutput(parameters_, 'REPORT', context)
        arguments = self.command_line(self.option_arguments(parameters_, context, feedback), [chm, reference, outdir])
        summary = QgsProcessingUtils.generateTempFilename('tune-summary.txt')
        start = time.time() - 1.0
        self.run_program(arguments, feedback, output_folder=outdir, stdout_path=summary)
        settings = os.path.join(outdir, 'tune.json')
        table = os.path.join(outdir, 'tune.csv')
        self.require_written([settings, table], start)
        try:
            text = report.write(settings, table, report_path, chm)
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise QgsProcessingException('the report %s cannot be written from %s: %s' % (report_path, settings, e))
        for line in text:
            feedback.pushInfo(line)
        feedback.pushInfo('Report: %s' % report_path)
        return {'OUTDIR': outdir, 'SETTINGS': settings, 'TABLE': table, 'REPORT': report_path}


class TreematchAlgorithm(ProgramAlgorithm):
    """treematch REFERENCE MAXIMA [options]: recall, precision and F-score of detected tops."""

    handled = ('--points',)
    POINT_LAYERS = (('matched', 'MATCHED', 'Matched tops'), ('missed', 'MISSED', 'Missed reference trees'),
                    ('false', 'FALSE', 'False tops'))
    intro = ('Pairs each detected top with a reference tree (the nearest within the largest distance, each '
             'used once) and gives recall, precision and F-score per layer of tops; with one layer of tops also '
             'the matched tops, the missed reference trees and the false tops as layers.')

    def name(self):
        return 'treematch'

    def displayName(self):  # noqa: N802
        return 'Score tree tops against reference trees'

    def initAlgorithm(self, config=None):  # noqa: N802
        super().initAlgorithm(config)
        self.addParameter(QgsProcessingParameterFeatureSink('OUTPUT', 'Scores', QgsProcessing.TypeVector))
        if self.has_option('--points'):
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
        options = self.option_arguments(parameters_, context, feedback)
        table = QgsProcessingUtils.generateTempFilename('scores.tsv')
        points = None
        if len(maxima) == 1 and self.has_option('--points'):
            points = QgsProcessingUtils.generateTempFilename('points.gpkg')
            options = ['--points=%s' % points] + options
        self.run_program(self.command_line(options, [reference] + maxima), feedback, stdout_path=table)
        with open(table, encoding='utf-8') as f:
            rows = [line.rstrip('\r\n').split('\t') for line in f if line.strip()]
        if len(rows) < 2:
            raise QgsProcessingException('%s ended without an error but printed no table of scores'
                                         % os.path.basename(self.program))
        header, rows = rows[0], rows[1:]
        text_columns = {'file', 'height class'}
        fields = QgsFields()
        for column in header:
            fields.append(QgsField(column.replace(' ', '_'),
                                   QVariant.String if column in text_columns else QVariant.Double))
        sink, sink_id = self.parameterAsSink(parameters_, 'OUTPUT', context, fields, QgsWkbTypes.NoGeometry)
        for row in rows:
            feature = QgsFeature(fields)
            try:
                feature.setAttributes([names.get(value, value) if column == 'file' else
                                       value if column in text_columns else
                                       (None if value == 'NA' else float(value))
                                       for column, value in zip(header, row)])
            except ValueError:
                raise QgsProcessingException('%s printed a row that is no row of scores: %.200s'
                                             % (os.path.basename(self.program), '\t'.join(row)))
            sink.addFeature(feature, QgsFeatureSink.FastInsert)
        results = {'OUTPUT': sink_id}
        if points:
            self.require_written([points], 0)
            for layer_name, key, _ in self.POINT_LAYERS:
                results[key] = '%s|layername=%s' % (points, layer_name)
                layers.load_on_completion(context, results[key], layer_name, 'points_' + layer_name, key)
        return results
