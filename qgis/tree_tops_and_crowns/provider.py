"""The Processing provider "Tree tops and crowns"."""

import os

from qgis.core import QgsMessageLog, QgsProcessingProvider, Qgis

from . import programs
from .algorithms import ChangeAlgorithm, CrownmapAlgorithm, TreematchAlgorithm, TuneAlgorithm


class TreeTopsProvider(QgsProcessingProvider):

    def id(self):
        return 'treetops'

    def name(self):
        return 'Tree tops and crowns'

    def longName(self):  # noqa: N802 (QGIS's names throughout)
        return 'Tree tops and crowns (crownmap, treematch)'

    def load(self):
        try:
            from processing.core.ProcessingConfig import ProcessingConfig, Setting
            ProcessingConfig.settingIcons[self.name()] = self.icon()
            ProcessingConfig.addSetting(Setting(self.name(), programs.FOLDER_SETTING,
                                                'Folder of crownmap and treematch (empty: PATH, then the build folder)',
                                                '', valuetype=Setting.FOLDER))
            ProcessingConfig.readSettings()
        except ImportError:
            pass
        self.refreshAlgorithms()
        return True

    def unload(self):
        try:
            from processing.core.ProcessingConfig import ProcessingConfig
            ProcessingConfig.removeSetting(programs.FOLDER_SETTING)
        except ImportError:
            pass

    def loadAlgorithms(self):  # noqa: N802
        # Each algorithm on its own: one that cannot be built from its table leaves the others.
        crownmap = programs.find_program('crownmap')
        table = programs.options_table(crownmap) if crownmap else None
        if table:
            self._add(CrownmapAlgorithm, crownmap, table)
            tune = programs.command_table(table, 'tune')
            if tune:
                self._add(TuneAlgorithm, crownmap, tune, 'tune')
            change = programs.command_table(table, 'change')
            if change:
                self._add(ChangeAlgorithm, crownmap, change, 'change')
        else:
            self._missing('crownmap', crownmap)
        treematch = programs.find_program('treematch')
        table = programs.options_table(treematch) if treematch else None
        if table:
            self._add(TreematchAlgorithm, treematch, table)
        else:
            self._missing('treematch', treematch)

    def _add(self, kind, program, table, command=None):
        try:
            algorithm = kind(program, table, command)
            # Built once here, so that a table it cannot take is met now and not in a dialog.
            algorithm.createInstance().initAlgorithm()
            self.addAlgorithm(algorithm)
        except Exception as e:  # noqa: BLE001 (any fault of a table leaves the provider's other algorithms)
            QgsMessageLog.logMessage('%s: the algorithm %s is left out: %s: %s'
                                     % (program, kind.__name__, type(e).__name__, e), self.name(), Qgis.Warning)

    def _missing(self, name, path):
        why = ('%s gives no table of its options (--options-json): an older build, or a table the plugin cannot read' % path if path else
               '%s is neither in the folder set under Processing > Options > Providers, nor on PATH, nor in %s'
               % (name, ' or '.join(programs.build_folders())))
        QgsMessageLog.logMessage(why, self.name(), Qgis.Warning)

    def icon(self):
        from qgis.PyQt.QtGui import QIcon
        return QIcon(os.path.join(os.path.dirname(__file__), 'icon.svg'))
