"""The QGIS plugin in a real headless QGIS: each algorithm run through Processing
against the plain programs, cancel, an error, the option table round trip and the dialog's
parameters, the precedence of a settings file, the tune report, the loaded layers' styles,
and a program whose table or behaviour the plugin does not expect.

    test_plugin.py BIN_FOLDER   (exit 77, skipped, without QGIS for Python)
"""

import filecmp
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qgis_session  # noqa: E402

BIN = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.abspath('build/bin')
APP, PROVIDER = qgis_session.start(BIN)

import processing  # noqa: E402
from qgis.core import (QgsApplication, QgsGraduatedSymbolRenderer, QgsLayerTreeGroup,  # noqa: E402
                       QgsPalettedRasterRenderer, QgsProcessingParameterBoolean, QgsProcessingParameterRasterLayer,
                       QgsRuleBasedRenderer, QgsProcessingException, QgsProcessingFeedback,
                       QgsProcessingParameterBand, QgsProcessingParameterDefinition, QgsProcessingParameterEnum,
                       QgsProcessingParameterField, QgsProcessingParameterFile, QgsProcessingParameterNumber,
                       QgsProcessingParameterString, QgsProcessingParameterVectorLayer, QgsProject, QgsRasterLayer,
                       QgsRenderContext,
                       QgsSingleBandPseudoColorRenderer, QgsSingleSymbolRenderer, QgsVectorLayer)

from tree_tops_and_crowns import parameters, programs  # noqa: E402

KOOTENAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'shared', 'data', 'kootenay')
# The tests on a real raster and its reference trees run where ../shared/data is.
needs_real_data = unittest.skipUnless(os.path.isdir(KOOTENAY), 'no real rasters beside the project')
RESULT_FILES = ['crowns.gpkg', 'crowns_flood.tif', 'crowns_grow.tif']


def program(name):
    return os.path.join(BIN, name)


def options_table(name):
    return json.loads(subprocess.run([program(name), '--options-json'], check=True, capture_output=True).stdout)


def text_of(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def run_json_without_times(folder):
    return without_times(json.loads(text_of(os.path.join(folder, 'run.json'))))


class CancelAtFirstProgress(QgsProcessingFeedback):
    def __init__(self):
        super().__init__()
        self.progressChanged.connect(lambda progress: self.cancel())


class RecordingFeedback(QgsProcessingFeedback):
    """The log as a dialog shows it: the lines pushed and the progress texts."""
    def __init__(self):
        super().__init__()
        self.lines = []

    def pushInfo(self, text):  # noqa: N802 (QGIS's names)
        self.lines.append(text)

    def pushWarning(self, text):  # noqa: N802
        self.lines.append(text)

    def pushConsoleInfo(self, text):  # noqa: N802
        self.lines.append(text)

    def setProgressText(self, text):  # noqa: N802
        self.lines.append(text)


def write_stands(path):
    """Two stands over the sample forest, with ids in a field of their own."""
    csv_path = path + '.csv'
    with open(csv_path, 'w') as f:
        f.write('sid,WKT\n'
                '1,"POLYGON((755911 5489720,756070 5489720,756070 5489798,755911 5489798,755911 5489720))"\n'
                '2,"POLYGON((755911 5489640,756070 5489640,756070 5489720,755911 5489720,755911 5489640))"\n')
    subprocess.run(['ogr2ogr', '-q', '-f', 'GPKG', path, csv_path, '-a_srs', 'EPSG:32633', '-nln', 'stands',
                    '-oo', 'GEOM_POSSIBLE_NAMES=WKT', '-oo', 'KEEP_GEOM_COLUMNS=NO'], check=True)
    return path


class PluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='qgis-plugin-test-')
        # The sample forest as a GeoTIFF, as tools/main-job.sh makes it.
        base = os.path.join(cls.folder, 'forest')
        subprocess.run([program('forestgen'), base, '--seed', '1'], check=True, capture_output=True)
        cls.forest = base + '.tif'
        subprocess.run(['gdal_translate', '-q', '-of', 'GTiff', '-a_srs', 'EPSG:32633', base + '.bin', cls.forest],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def test_every_crownmap_option_is_a_parameter_with_its_default_and_range(self):
        algorithms = {'treetops:crownmap': options_table('crownmap'), 'treetops:treematch': options_table('treematch')}
        tune = [c for c in algorithms['treetops:crownmap'].get('commands', []) if c['name'] == 'tune']
        self.assertEqual(PROVIDER.algorithm('tune') is not None, bool(tune))
        if tune:
            algorithms['treetops:tune'] = tune[0]
        change = [c for c in algorithms['treetops:crownmap'].get('commands', []) if c['name'] == 'change']
        self.assertEqual(PROVIDER.algorithm('change') is not None, bool(change))
        if change:
            algorithms['treetops:change'] = change[0]
        for algorithm_id, table in algorithms.items():
            algorithm = PROVIDER.algorithm(algorithm_id.split(':')[1])
            for option in table['options']:
                if option['name'] in parameters.NOT_PARAMETERS or option['name'] in algorithm.handled:
                    continue
                name = parameters.parameter_name(option['name'])
                values = option.get('values', 1)
                names = [name] if values <= 1 else ['%s_%d' % (name, i + 1) for i in range(values)]
                defaults = parameters.default_values(option)
                for i, parameter_name in enumerate(names):
                    with self.subTest(algorithm=algorithm_id, option=option['name'], parameter=parameter_name):
                        parameter = algorithm.parameterDefinition(parameter_name)
                        self.assertIsNotNone(parameter)
                        if option.get('choices'):
                            self.assertIsInstance(parameter, QgsProcessingParameterEnum)
                            self.assertEqual(parameter.options(), option['choices'])
                            chosen = parameter.defaultValue()
                            chosen = chosen if isinstance(chosen, list) else [chosen]
                            self.assertEqual([option['choices'][i] for i in chosen], defaults)
                            continue
                        if option.get('repeated') and not option.get('positional'):
                            # A list is given as the command line takes it.
                            self.assertEqual(parameter.defaultValue() or '',
                                             (option.get('delimiter') or ',').join(defaults))
                            continue
                        if defaults and isinstance(parameter, QgsProcessingParameterNumber):
                            self.assertEqual(parameter.defaultValue(), float(defaults[i]))
                        if 'range' in option and isinstance(parameter, QgsProcessingParameterNumber):
                            low, high = option['range']
                            self.assertEqual(parameter.minimum(), low)
                            if high is not None:
                                self.assertEqual(parameter.maximum(), high)

    def test_the_dialog_reads_like_qgis_own(self):
        crownmap = PROVIDER.algorithm('crownmap')
        advanced = QgsProcessingParameterDefinition.FlagAdvanced
        # (parameter, kind, label, advanced, parent layer parameter)
        cases = [
            ('BAND', QgsProcessingParameterBand, 'Band', False, 'CHM'),
            ('MIN_HEIGHT', QgsProcessingParameterNumber, 'Minimum tree height (m)', False, None),
            ('STANDS', QgsProcessingParameterVectorLayer, 'Stands', False, None),
            ('STAND_ID', QgsProcessingParameterField, 'Stand id field', False, 'STANDS'),
            ('DBH_MODEL', QgsProcessingParameterEnum, 'Stem diameter model', False, None),
            ('GROW_ENERGY_LIMIT', QgsProcessingParameterNumber, 'Growing: energy limit per metre of height', True,
             None),
            ('TILE_SIZE', QgsProcessingParameterNumber, 'Tile size (cells)', True, None),
        ]
        for name, kind, label, is_advanced, parent in cases:
            with self.subTest(parameter=name):
                parameter = crownmap.parameterDefinition(name)
                self.assertIsInstance(parameter, kind)
                self.assertEqual(parameter.description(), label)
                self.assertEqual(bool(parameter.flags() & advanced), is_advanced)
                if parent:
                    self.assertEqual(parameter.parentLayerParameterName(), parent)
        self.assertIn('Palearctic temperate mixed forests, broadleaves (0.694,0.73)',
                      crownmap.parameterDefinition('DBH_MODEL').options())
        # The raster, its band and the output folder first; the growth fields' code names in the help only.
        names = [p.name() for p in crownmap.parameterDefinitions()]
        self.assertEqual(names[:3], ['CHM', 'BAND', 'OUTDIR'])
        self.assertIn('UCOJEMOC', crownmap.shortHelpString())
        self.assertIn('Palearctic boreal forests, conifers: 1.43, 0.649', crownmap.shortHelpString())
        for algorithm_id in ('crownmap', 'tune', 'treematch', 'change'):
            algorithm = PROVIDER.algorithm(algorithm_id)
            # The help panel speaks of parameters by their labels: no flags, code names only in brackets.
            help_text = algorithm.shortHelpString()
            self.assertNotIn('--', help_text, algorithm_id)
            self.assertEqual(re.findall(r'(?<!\()\b[A-Z0-9]{5,}\b(?!\))', help_text), [], algorithm_id)
            for parameter in algorithm.parameterDefinitions():
                with self.subTest(algorithm=algorithm_id, parameter=parameter.name()):
                    label = parameter.description()
                    self.assertNotRegex(label, r'--|\b[A-Z0-9]{5,}\b')
                    self.assertTrue(label[0].isupper(), label)
                    if isinstance(parameter, QgsProcessingParameterNumber) and \
                            parameter.dataType() == QgsProcessingParameterNumber.Double:
                        self.assertLessEqual(parameter.metadata()['widget_wrapper']['decimals'], 3)

    def test_text_options_become_layers_files_or_texts_by_their_descriptions(self):
        def option(name, description, **more):
            return dict({'name': name, 'positional': False, 'description': description, 'type': 'TEXT',
                         'values': 1, 'repeated': False}, **more)
        cases = [
            (option('--stands', 'stand polygons (any OGR file): a layer stands of per-stand figures'),
             QgsProcessingParameterVectorLayer),
            (option('--area', 'area of interest (OGR polygons): only the trees whose tops lie in it'),
             QgsProcessingParameterVectorLayer),
            (option('--stand-layer', 'layer of the stand file (default: its first)'), QgsProcessingParameterString),
            (option('--stand-id', "field of the stands' ids (default: the feature id)"),
             QgsProcessingParameterString),
            (option('--settings', 'kernel, height limit and weights from a tune.json or a run.json'),
             QgsProcessingParameterFile),
            (option('--dbh-model', 'stem diameter of each tree, cm: A * (height m * crown diameter m)^B',
                    type='A,B'), QgsProcessingParameterString),
            (option('--kernels', 'smoothing kernels tried', repeated=True, delimiter=',', default='[gauss3,none]',
                    choices=['gauss3', 'median3', 'none']), QgsProcessingParameterEnum),
            (option('--min-heights', 'height limits tried, FROM:TO:STEP in m'), QgsProcessingParameterString),
        ]
        for source, kind in cases:
            with self.subTest(option=source['name']):
                [(parameter, _)] = parameters.parameters_for(source)
                self.assertIsInstance(parameter, kind)
        [(kernels, _)] = parameters.parameters_for(cases[6][0])
        self.assertEqual(kernels.defaultValue(), [0, 2])

    def run_both(self, chm, arguments, processing_parameters, name, layer=None):
        plain, through_qgis = self.path(name + '-plain'), self.path(name + '-qgis')
        subprocess.run([program('crownmap'), chm, plain, '--quiet'] + arguments, check=True)
        results = processing.run('treetops:crownmap',
                                 dict(processing_parameters, CHM=layer or chm, OUTDIR=through_qgis),
                                 feedback=QgsProcessingFeedback())
        self.assertEqual(sorted(os.listdir(through_qgis)), sorted(os.listdir(plain)))
        for file in RESULT_FILES:
            self.assertTrue(filecmp.cmp(os.path.join(plain, file), os.path.join(through_qgis, file), shallow=False),
                            file)
        # The same record but for the input's name, which differs for a layer that is no file.
        self.assertEqual(dict(run_json_without_times(through_qgis), input=None),
                         dict(run_json_without_times(plain), input=None))
        return results

    def test_crownmap_through_processing_writes_what_the_plain_run_writes(self):
        results = self.run_both(self.forest, ['--min-height', '7.5', '--weights', '0.1,0.25,0.3', '--kernel', 'gauss7'],
                                {'MIN_HEIGHT': 7.5, 'WEIGHTS_2': 0.25, 'KERNEL': 1}, 'forest')
        for layer in ('TOPS', 'CROWNS_FLOOD', 'CROWNS_GROW'):
            self.assertTrue(QgsVectorLayer(results[layer], layer, 'ogr').isValid(), layer)

    @needs_real_data
    def test_crownmap_on_a_real_raster(self):
        self.run_both(os.path.join(KOOTENAY, 'chm.bin'), [], {}, 'kootenay')

    def test_a_layer_that_is_no_file_is_given_as_a_temporary_geotiff(self):
        source = QgsRasterLayer(self.forest, 'forest')
        extent = source.extent()
        uri = ('?crs=EPSG:32633&extent=%r,%r,%r,%r&width=%d&height=%d&formula=%%22f@1%%22&f:uri=%s&f:provider=gdal'
               % (extent.xMinimum(), extent.yMinimum(), extent.xMaximum(), extent.yMaximum(), source.width(),
                  source.height(), self.forest))
        virtual = QgsRasterLayer(uri, 'virtual', 'virtualraster')
        self.assertTrue(virtual.isValid())
        self.run_both(self.forest, [], {}, 'virtual', layer=virtual)

    def test_a_cancelled_run_leaves_nothing(self):
        outdir = self.path('cancelled')
        with self.assertRaisesRegex(QgsProcessingException, 'cancelled'):
            processing.run('treetops:crownmap', {'CHM': self.forest, 'OUTDIR': outdir},
                           feedback=CancelAtFirstProgress())
        self.assertEqual(os.listdir(outdir) if os.path.exists(outdir) else [], [])

    def test_an_error_of_crownmap_is_the_algorithms_error(self):
        not_a_folder = self.path('a-file')
        with open(not_a_folder, 'w') as f:
            f.write('not a folder\n')
        done = subprocess.run([program('crownmap'), self.forest, not_a_folder, '--quiet'], capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 1)
        with self.assertRaises(QgsProcessingException) as caught:
            processing.run('treetops:crownmap', {'CHM': self.forest, 'OUTDIR': not_a_folder},
                           feedback=QgsProcessingFeedback())
        self.assertIn(done.stderr.strip(), str(caught.exception))

    def test_a_value_given_wins_over_the_settings_file_even_at_its_default(self):
        settings = self.path('chosen.json')
        with open(settings, 'w') as f:
            json.dump({'parameters': {'kernel': 'none', 'min_height': 2.0, 'weights': [0.0, 0.0, 0.0]}}, f)
        cases = [  # (parameters besides the settings file, the run's kernel, height limit, weights)
            ({}, 'none', 2.0, [0.0, 0.0, 0.0]),
            ({'KERNEL': 0, 'MIN_HEIGHT': 6.0}, 'gauss3', 6.0, [0.0, 0.0, 0.0]),
            ({'WEIGHTS_1': 0.1, 'WEIGHTS_2': 0.2, 'WEIGHTS_3': 0.3}, 'none', 2.0, [0.1, 0.2, 0.3]),
        ]
        for i, (given, kernel, min_height, weights) in enumerate(cases):
            with self.subTest(given=given):
                outdir = self.path('precedence-%d' % i)
                processing.run('treetops:crownmap', dict(given, CHM=self.forest, OUTDIR=outdir, SETTINGS=settings,
                                                         CROWNS=3), feedback=QgsProcessingFeedback())
                ran = json.loads(text_of(os.path.join(outdir, 'run.json')))['parameters']
                self.assertEqual((ran['kernel'], ran['min_height'], ran['weights']), (kernel, min_height, weights))

    def test_loaded_layers_are_styled_in_one_group_of_the_run(self):
        stands = write_stands(self.path('stands.gpkg'))
        project = QgsProject.instance()
        # The same folder twice, then another of the same name: its own group.
        for outdir in ('styled', 'styled', 'other/styled'):
            processing.runAndLoadResults('treetops:crownmap', {
                'CHM': self.forest, 'OUTDIR': self.path(outdir), 'STANDS': stands, 'STAND_ID': 'sid', 'GRID': 20,
                'LOAD_LABELS': True}, feedback=QgsProcessingFeedback())
        group = project.layerTreeRoot().findGroup('styled')
        self.assertIsInstance(group, QgsLayerTreeGroup)
        self.assertEqual(len(project.layerTreeRoot().findGroup('styled (2)').findLayers()), 7)
        self.assertIsNone(project.layerTreeRoot().findGroup('styled (3)'))
        layers = [node.layer() for node in group.findLayers()]
        self.assertEqual(len(layers), 7)
        names = [layer.name() for layer in layers]
        self.assertEqual(len(set(names)), len(names), names)
        kinds = [isinstance(layer, QgsVectorLayer) for layer in layers]
        self.assertEqual(kinds, sorted(kinds, reverse=True), 'vectors above rasters: %s' % names)
        by_name = {layer.name(): layer for layer in layers}
        self.assertEqual(set(by_name), {'Tree tops', 'Crowns (flooding)', 'Crowns (growing)', 'Stands', 'Grid',
                                        'Crown labels (flooding)', 'Crown labels (growing)'})
        tops = by_name['Tree tops'].renderer()
        self.assertIsInstance(tops, QgsGraduatedSymbolRenderer)
        self.assertEqual(tops.classAttribute(), 'height')
        self.assertGreater(len(tops.legendSymbolItems()), 1)
        crowns = by_name['Crowns (flooding)'].renderer()
        self.assertIsInstance(crowns, QgsSingleSymbolRenderer)
        self.assertEqual(crowns.symbol().symbolLayer(0).brushStyle(), 0, 'outlines: no fill')
        stands_layer = by_name['Stands']
        self.assertEqual(stands_layer.renderer().classAttribute(), 'trees_per_ha')
        self.assertTrue(stands_layer.labelsEnabled())
        self.assertEqual(stands_layer.labeling().settings().fieldName, 'stand_id')
        grid = by_name['Grid']
        self.assertIsInstance(grid.renderer(), QgsSingleBandPseudoColorRenderer)
        self.assertIn('trees_per_ha', grid.bandName(grid.renderer().band()))
        labels = by_name['Crown labels (flooding)'].renderer()
        self.assertIsInstance(labels, QgsPalettedRasterRenderer)
        colours = {c.value: c.color.name() for c in labels.classes()}
        self.assertGreater(len(colours), 700)
        # Ids run row by row: neighbouring crowns have near ids, whose colours must differ.
        for step in (1, 2, 3):
            self.assertFalse([i for i in colours if i + step in colours and colours[i] == colours[i + step]], step)

    def two_dates(self):
        """Two generated dates of the sample forest (grown 1.2 m, some cut, young trees added, the
        second georeference shifted) and two stands over them, as in the guide's example."""
        base = self.path('dates')
        if not os.path.isdir(base):
            os.makedirs(base)
            subprocess.run([program('forestgen'), os.path.join(base, 'date1')], check=True, capture_output=True)
            subprocess.run([program('forestgen'), os.path.join(base, 'date2'), '--growth', '1.2', '--cut', '0.15',
                            '--ingrowth', '12', '--shift', '0.9', '-0.5'], check=True, capture_output=True)
            write_stands(os.path.join(base, 'stands.gpkg'))
        return [os.path.join(base, name) for name in ('date1.bin', 'date2.bin', 'stands.gpkg')]

    def test_the_change_dialog_takes_two_rasters_and_the_rules(self):
        change = PROVIDER.algorithm('change')
        self.assertIsNotNone(change)
        self.assertEqual(change.displayName(), 'Tree change between two dates')
        advanced = QgsProcessingParameterDefinition.FlagAdvanced
        names = [p.name() for p in change.parameterDefinitions()]
        self.assertEqual(names[:4], ['OLD', 'NEW', 'BAND', 'OUTDIR'])
        cases = [  # (parameter, kind, advanced, default)
            ('OLD', QgsProcessingParameterRasterLayer, False, None),
            ('NEW', QgsProcessingParameterRasterLayer, False, None),
            ('MAX_DISTANCE', QgsProcessingParameterNumber, False, None),
            ('ALIGN', QgsProcessingParameterBoolean, False, False),
            ('LOST_SHARE', QgsProcessingParameterNumber, False, 0.5),
            ('NEW_RISE', QgsProcessingParameterNumber, False, 2.0),
            ('MIN_HEIGHT', QgsProcessingParameterNumber, False, 6.0),
            ('STAND_ID', QgsProcessingParameterField, False, None),
            ('DBH_MODEL', QgsProcessingParameterEnum, False, 0),
            ('GROW_PRESSURE', QgsProcessingParameterNumber, True, 1.0),
            ('JOBS', QgsProcessingParameterNumber, True, None),
        ]
        for name, kind, is_advanced, default in cases:
            with self.subTest(parameter=name):
                parameter = change.parameterDefinition(name)
                self.assertIsInstance(parameter, kind)
                self.assertEqual(bool(parameter.flags() & advanced), is_advanced)
                if default is not None:
                    self.assertEqual(parameter.defaultValue(), default)
        self.assertEqual(change.parameterDefinition('BAND').parentLayerParameterName(), 'OLD')
        self.assertEqual(change.parameterDefinition('LOST_SHARE').maximum(), 1.0)
        help_text = change.shortHelpString()
        for part in ('Lost: share of the height fallen', 'ingrowth', 'cell diagonal', '(UTLAK3)'):
            self.assertIn(part, help_text)

    def test_change_through_processing_writes_what_the_plain_run_writes_and_loads_it_styled(self):
        old, new, stands = self.two_dates()
        plain, through_qgis = self.path('change-plain'), self.path('change-qgis')
        subprocess.run([program('crownmap'), 'change', old, new, plain, '--quiet', '--align', '--stands', stands,
                        '--stand-id', 'sid', '--grid', '40', '--lost-share', '0.4'], check=True)
        feedback = RecordingFeedback()
        results = processing.runAndLoadResults('treetops:change', {
            'OLD': old, 'NEW': new, 'OUTDIR': through_qgis, 'ALIGN': True, 'STANDS': stands, 'STAND_ID': 'sid',
            'GRID': 40, 'LOST_SHARE': 0.4}, feedback=feedback)
        for file in ('change.gpkg', 'change.tif', 'change_grid.tif', 'old/crowns.gpkg', 'new/crowns.gpkg'):
            self.assertTrue(filecmp.cmp(os.path.join(plain, file), os.path.join(through_qgis, file), shallow=False),
                            file)
        self.assertEqual(run_json_without_times(through_qgis), run_json_without_times(plain))
        self.assertEqual(results['TREES'], os.path.join(through_qgis, 'change.gpkg') + '|layername=trees')
        lines = feedback.lines
        self.assertTrue([line for line in lines if line.startswith('Second date: outputs')], lines)
        counts = json.loads(text_of(os.path.join(through_qgis, 'run.json')))['counts']
        self.assertTrue([line for line in lines if line.startswith(
            'Summary: %d trees at the first date, %d at the second: %d kept, %d lost, %d new'
            % tuple(counts[k] for k in ('trees_old', 'trees_new', 'kept', 'lost', 'new')))], lines)
        self.assertTrue([line for line in lines if line.startswith('Alignment:') and '0.900 m east' in line], lines)

        group = QgsProject.instance().layerTreeRoot().findGroup('change-qgis')
        self.assertIsInstance(group, QgsLayerTreeGroup)
        layers = [node.layer() for node in group.findLayers()]
        names = [layer.name() for layer in layers]
        self.assertEqual(names, ['Trees by status', 'Lost crowns', 'Stands (change)', 'Change grid', 'Height change'])
        by_name = dict(zip(names, layers))
        trees = by_name['Trees by status'].renderer()
        self.assertIsInstance(trees, QgsRuleBasedRenderer)
        rules = {rule.filterExpression(): rule for rule in trees.rootRule().children()}
        colour = lambda rule: rule.symbol().color().name()  # noqa: E731
        self.assertEqual(colour(rules["\"status\" = 'lost'"]), '#e61414')
        self.assertEqual(colour(rules["\"status\" = 'new'"]), '#28be3c')
        kept = rules["\"status\" = 'kept'"].children()
        sizes = [rule.symbol().size() for rule in kept]
        self.assertEqual(sizes, sorted(sizes))
        self.assertGreater(len(set(sizes)), 3)
        # Every feature of the layer is drawn by one rule: each kept tree by one growth class.
        context = QgsRenderContext()
        trees.startRender(context, by_name['Trees by status'].fields())
        for feature in by_name['Trees by status'].getFeatures():
            self.assertEqual(len(trees.symbolsForFeature(feature, context)), 1, feature.attributes())
        trees.stopRender(context)
        lost = by_name['Lost crowns'].renderer().symbol().symbolLayer(0)
        self.assertEqual((lost.brushStyle(), lost.strokeColor().name()), (0, '#e61414'))
        stands_layer = by_name['Stands (change)']
        self.assertEqual(stands_layer.renderer().symbol().symbolLayer(0).brushStyle(), 0, 'outlines over the change')
        self.assertTrue(stands_layer.labelsEnabled())
        self.assertIn('stand_id', stands_layer.labeling().settings().fieldName)
        height = by_name['Height change'].renderer()
        self.assertIsInstance(height, QgsSingleBandPseudoColorRenderer)
        self.assertEqual(height.band(), 1)
        items = height.shader().rasterShaderFunction().colorRampItemList()
        values = [item.value for item in items]
        self.assertLess(values[0], 0)
        self.assertGreater(values[-1], 0)
        self.assertIn(0.0, values)
        # Diverging: red for losses, blue for growth.
        self.assertGreater(items[0].color.red(), items[0].color.blue())
        self.assertGreater(items[-1].color.blue(), items[-1].color.red())
        self.assertFalse(group.findLayer(by_name['Change grid'].id()).isVisible())

    def test_a_change_run_that_ends_well_without_its_outputs_is_an_error(self):
        old, new, _ = self.two_dates()
        folder = self.fake_crownmap('fake-change', json.dumps(options_table('crownmap')))

        def check(logged):
            with self.assertRaisesRegex(QgsProcessingException, 'ended without an error but did not write .*change'):
                processing.run('treetops:change', {'OLD': old, 'NEW': new, 'OUTDIR': self.path('fake-change-out')},
                               feedback=QgsProcessingFeedback())
            arguments = text_of(os.path.join(folder, 'ARGS')).splitlines()
            self.assertEqual(arguments[0], 'change')
            self.assertEqual(arguments[-4:], ['--', old, new, self.path('fake-change-out')])
        self.with_programs(folder, check)

    def test_a_plain_run_logs_each_step_once_and_a_summary_an_error_once(self):
        feedback = RecordingFeedback()
        processing.run('treetops:crownmap', {'CHM': self.forest, 'OUTDIR': self.path('logged')}, feedback=feedback)
        lines = feedback.lines
        self.assertFalse([line for line in lines if ' left' in line], lines)
        self.assertFalse([a for a, b in zip(lines, lines[1:]) if a == b], lines)
        with open(os.path.join(self.path('logged'), 'run.json'), encoding='utf-8') as f:
            tops = json.load(f)['counts']['tops']
        self.assertTrue([line for line in lines if line.startswith('Summary: %d tree tops' % tops)], lines)
        feedback = RecordingFeedback()
        with self.assertRaises(QgsProcessingException) as caught:
            processing.run('treetops:crownmap', {'CHM': self.forest, 'OUTDIR': self.path('refused'),
                                                 'STAND_LAYER': 'x'}, feedback=feedback)
        self.assertIn('requires --stands', str(caught.exception))
        self.assertNotIn('Run with --help', str(caught.exception))
        self.assertFalse([line for line in feedback.lines if 'requires --stands' in line], feedback.lines)

    def test_an_option_like_value_is_no_option(self):
        here = os.getcwd()
        os.chdir(self.folder)
        try:
            processing.run('treetops:crownmap', {'CHM': self.forest, 'OUTDIR': '--help'},
                           feedback=QgsProcessingFeedback())
        finally:
            os.chdir(here)
        self.assertTrue(os.path.isfile(self.path('--help/run.json')))

    def with_programs(self, folder, check):
        """check() run with the provider's programs from folder, its messages in the log collected."""
        logged = []
        log = QgsApplication.messageLog()
        collect = lambda message, tag, level: logged.append(message)  # noqa: E731
        log.messageReceived.connect(collect)
        from processing.core.ProcessingConfig import ProcessingConfig
        ProcessingConfig.setSettingValue(programs.FOLDER_SETTING, folder)
        try:
            PROVIDER.refreshAlgorithms()
            check(logged)
        finally:
            log.messageReceived.disconnect(collect)
            ProcessingConfig.setSettingValue(programs.FOLDER_SETTING, BIN)
            PROVIDER.refreshAlgorithms()

    def fake_crownmap(self, name, table_text):
        """A folder with a crownmap that prints table_text for --options-json, else records its
        arguments in ARGS and ends well without writing anything; and the real treematch."""
        folder = self.path(name)
        os.makedirs(folder)
        script = os.path.join(folder, 'crownmap')
        with open(os.path.join(folder, 'table.json'), 'w') as f:
            f.write(table_text)
        with open(script, 'w') as f:
            f.write('#!/bin/sh\nif [ "$1" = --options-json ]; then cat "%s/table.json"; exit 0; fi\n'
                    'printf "%%s\\n" "$@" > "%s/ARGS"\nexit 0\n' % (folder, folder))
        os.chmod(script, 0o755)
        os.symlink(program('treematch'), os.path.join(folder, 'treematch'))
        return folder

    def test_a_table_it_cannot_map_leaves_the_other_entries_and_algorithms(self):
        table = options_table('crownmap')
        table['options'] += [{'name': '--no-type'}, 'not an entry', {'name': '--odd', 'type': 'FLOAT', 'values': 'x'},
                             {'name': '--ring-side', 'type': 'INT', 'description': 'ring side, cells',
                              'dialog': 'not a dialog entry'}]
        table['commands'] = [{'name': 'tune', 'options': 'none'}]
        folder = self.fake_crownmap('fake-bad-table', json.dumps(table))

        def check(logged):
            crownmap = PROVIDER.algorithm('crownmap')
            self.assertIsNotNone(crownmap)
            self.assertIsNotNone(PROVIDER.algorithm('treematch'))
            self.assertIsNone(PROVIDER.algorithm('tune'))
            self.assertIsNotNone(crownmap.parameterDefinition('MIN_HEIGHT'))
            self.assertEqual(crownmap.parameterDefinition('RING_SIDE').description(), 'Ring side (cells)')
            for name in ('--no-type', 'not an entry', '--odd'):
                self.assertTrue([m for m in logged if name in m and 'left out' in m], (name, logged))
            # The fake ends well without outputs: an error in words, the positional arguments after --.
            with self.assertRaisesRegex(QgsProcessingException, 'ended without an error but did not write'):
                processing.run('treetops:crownmap', {'CHM': self.forest, 'OUTDIR': self.path('fake-out'),
                                                     'MIN_HEIGHT': 7.5, 'STAND_LAYER': '-x'},
                               feedback=QgsProcessingFeedback())
            arguments = text_of(os.path.join(folder, 'ARGS')).splitlines()
            self.assertEqual(arguments[-3:], ['--', self.forest, self.path('fake-out')])
            self.assertIn('--stand-layer=-x', arguments)
        self.with_programs(folder, check)

        folder = self.fake_crownmap('fake-no-json', 'not JSON {')

        def check_none(logged):
            self.assertIsNone(PROVIDER.algorithm('crownmap'))
            self.assertIsNotNone(PROVIDER.algorithm('treematch'))
        self.with_programs(folder, check_none)

    @needs_real_data
    def test_treematch_through_processing_gives_the_plain_table(self):
        tops = self.path('kootenay-tops.gpkg')
        outdir = self.path('kootenay-for-treematch')
        subprocess.run([program('crownmap'), os.path.join(KOOTENAY, 'chm.bin'), outdir, '--quiet', '--crowns', 'none'],
                       check=True)
        shutil.copy(os.path.join(outdir, 'crowns.gpkg'), tops)
        reference = os.path.join(KOOTENAY, 'reference_trees.tsv')
        plain = subprocess.run([program('treematch'), '--max-distance', '1.5', reference, tops], check=True,
                               capture_output=True, text=True, env=dict(os.environ, LC_ALL='C')).stdout
        expected = [line.split('\t')[1:] for line in plain.splitlines()[1:]]
        # The reference as QGIS's delimited text layer: no file the program could read as it is.
        layer = QgsVectorLayer('file://%s?delimiter=%%5Ct&xField=x&yField=y&crs=EPSG:32611' % reference, 'reference',
                               'delimitedtext')
        self.assertTrue(layer.isValid())
        results = processing.run('treetops:treematch', {'REFERENCE': layer, 'MAXIMA': [tops], 'MAX_DISTANCE': 1.5,
                                                         'OUTPUT': 'memory:'}, feedback=QgsProcessingFeedback())
        for key, count in (('MATCHED', 2), ('MISSED', 3), ('FALSE', 4)):
            self.assertEqual(QgsVectorLayer(results[key], key, 'ogr').featureCount(),
                             int(float(expected[0][count])), key)
        rows = [['NA' if value is None else value for value in feature.attributes()[1:]]
                for feature in results['OUTPUT'].getFeatures()]
        self.assertEqual(rows, [[value if value == 'NA' else float(value) for value in row] for row in expected])

    @needs_real_data
    def test_tune_through_processing_chooses_what_the_plain_run_chooses(self):
        if PROVIDER.algorithm('tune') is None:
            self.skipTest('this crownmap has no tune command')
        reference = self.path('reference.gpkg')
        subprocess.run(['ogr2ogr', '-q', '-f', 'GPKG', reference, os.path.join(KOOTENAY, 'reference_trees.tsv'),
                        '-oo', 'X_POSSIBLE_NAMES=x', '-oo', 'Y_POSSIBLE_NAMES=y', '-a_srs', 'EPSG:32611'], check=True)
        chm = os.path.join(KOOTENAY, 'chm.bin')
        # Output folders of one name, as a record may name its own.
        plain, through_qgis = self.path('plain/tune'), self.path('qgis/tune')
        subprocess.run([program('crownmap'), 'tune', chm, reference, plain], check=True, capture_output=True)
        report = self.path('report/tune.html')
        os.makedirs(os.path.dirname(report))
        feedback = RecordingFeedback()
        results = processing.run('treetops:tune', {'CHM': chm, 'REFERENCE': reference, 'OUTDIR': through_qgis,
                                                   'REPORT': report}, feedback=feedback)
        chosen = json.loads(text_of(results['SETTINGS']))
        self.assertEqual(without_times(chosen), without_times(json.loads(text_of(os.path.join(plain, 'tune.json')))))
        self.assertTrue(os.path.isfile(results['TABLE']))
        self.assertEqual(results['REPORT'], report)
        page = text_of(report)
        best = chosen['parameters']
        suggested = '--kernel %s --min-height %g' % (best['kernel'], best['min_height'])
        for part in ('Chosen settings', 'Cross-validated', '<svg', suggested, 'The 10 best candidates', 'Plots'):
            self.assertIn(part, page)
        ten_best = page.split('The 10 best candidates')[1].split('</table>')[0]
        self.assertEqual(ten_best.count('<tr>'), 11)
        self.assertNotIn('"candidates"', page)
        self.assertTrue([line for line in feedback.lines if suggested in line], feedback.lines)
        self.assertTrue([line for line in feedback.lines if line.startswith('F on all plots')], feedback.lines)


def without_times(value):
    """A JSON record without its measured times, and a path by its last part."""
    if isinstance(value, dict):
        return {k: without_times(v) for k, v in value.items() if 'second' not in k and 'time' not in k}
    if isinstance(value, list):
        return [without_times(v) for v in value]
    if isinstance(value, str) and os.sep in value:
        return os.path.basename(value)
    return value


if __name__ == '__main__':
    unittest.main()
