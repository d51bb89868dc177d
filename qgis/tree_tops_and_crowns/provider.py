"""The Processing provider "Tree tops and crowns"."""

import os

from qgis.core import QgsMessageLog, QgsProcessingProvider, Qgis

from . import programs
from .algorithms import CrownmapAlgorithm, TreematchAlgorithm, TuneAlgorithm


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
        crownmap = programs.find_program('crownmap')
        table = programs.options_table(crownmap) if crownmap else None
        if table:
            self.addAlgorithm(CrownmapAlgorithm(crownmap, table))
            tune = programs.command_table(table, 'tune')
            if tune:
                self.addAlgorithm(TuneAlgorithm(crownmap, tune, 'tune'))
        else:
            self._missing('crownmap', crownmap)
        treematch = programs.find_program('treematch')
        table = programs.options_table(treematch) if treematch else None
        if table:
            self.addAlgorithm(TreematchAlgorithm(treematch, table))
        else:
            self._missing('treematch', treematch)

    def _missing(self, name, path):
        why = ('%s gives no --options-json (an older build)' % path if path else
               '%s is neither in the folder set under Processing > Options > Providers, nor on PATH, nor in %s'
               % (name, ' or '.join(programs.build_folders())))
        QgsMessageLog.logMessage(why, self.name(), Qgis.Warning)

    def icon(self):
        from qgis.PyQt.QtGui import QIcon
        return QIcon(os.path.join(os.path.dirname(__file__), 'icon.svg'))
