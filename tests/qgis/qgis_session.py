"""A standalone headless QGIS with Processing and the plugin's provider, for the tests and the screenshot."""

import atexit
import os
import shutil
import sys
import tempfile


def start(program_folder, gui=False):
    """Returns (app, provider); exits 77 (skipped) when QGIS's Python is not installed."""
    os.environ.setdefault('QT_QPA_PLATFORM', 'offscreen')
    # A profile of its own: the user's QGIS settings neither change nor count.
    profile = tempfile.mkdtemp(prefix='qgis-profile-')
    atexit.register(shutil.rmtree, profile, True)
    os.environ['QGIS_CUSTOM_CONFIG_PATH'] = profile
    try:
        from qgis.core import QgsApplication
    except ImportError:
        print('QGIS for Python is not installed (Debian: qgis python3-qgis): skipped')
        sys.exit(77)
    sys.path.append('/usr/share/qgis/python/plugins')
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'qgis'))
    QgsApplication.setPrefixPath('/usr', True)
    app = QgsApplication([], gui)
    app.initQgis()
    from processing.core.Processing import Processing
    from processing.core.ProcessingConfig import ProcessingConfig
    Processing.initialize()
    from tree_tops_and_crowns import programs
    from tree_tops_and_crowns.provider import TreeTopsProvider
    provider = TreeTopsProvider()
    QgsApplication.processingRegistry().addProvider(provider)
    # The programs of this build, through the provider's own setting.
    ProcessingConfig.setSettingValue(programs.FOLDER_SETTING, program_folder)
    provider.refreshAlgorithms()
    return app, provider
