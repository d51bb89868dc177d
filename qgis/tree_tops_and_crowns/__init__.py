"""QGIS plugin: the Processing provider "Tree tops and crowns"."""


def classFactory(iface):  # noqa: N802 (QGIS's name)
    from .plugin import TreeTopsPlugin
    return TreeTopsPlugin(iface)
