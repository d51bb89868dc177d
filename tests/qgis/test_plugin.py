"""The QGIS plugin in a real headless QGIS: each algorithm run through Processing
against the plain programs, cancel, an error, and the option table round trip.

    test_plugin.py BIN_FOLDER   (exit 77, skipped, without QGIS for Python)
"""

import filecmp
import json
import os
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
from qgis.core import (QgsProcessingException, QgsProcessingFeedback, QgsProcessingParameterEnum,  # noqa: E402
                       QgsProcessingParameterFile, QgsProcessingParameterNumber, QgsProcessingParameterString,
                       QgsProcessingParameterVectorLayer, QgsRasterLayer, QgsVectorLayer)

from tree_tops_and_crowns import parameters  # noqa: E402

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
                        if 'range' in option:
                            low, high = option['range']
                            self.assertEqual(parameter.minimum(), low)
                            if high is not None:
                                self.assertEqual(parameter.maximum(), high)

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
        results = processing.run('treetops:tune', {'CHM': chm, 'REFERENCE': reference, 'OUTDIR': through_qgis},
                                 feedback=QgsProcessingFeedback())
        self.assertEqual(without_times(json.loads(text_of(results['SETTINGS']))),
                         without_times(json.loads(text_of(os.path.join(plain, 'tune.json')))))
        self.assertTrue(os.path.isfile(results['TABLE']))
        self.assertIn('<table', text_of(results['REPORT']))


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
