#!/usr/bin/env python3
"""Compares two crownmap output folders as GDAL and OGR read them.

    same_outputs.py EXPECTED ACTUAL [KEY...]

The same files; every GeoTIFF with the same grid, coordinate system, no-data and pixel bytes;
every GeoPackage with the same layers, fields, features, attributes and geometries (as WKB);
run.json the same apart from times, host names and the top-level KEYs given. Prints each
difference; exit 1 if any.
"""
import filecmp
import json
import os
import re
import sys

from osgeo import gdal, ogr

gdal.UseExceptions()
ogr.UseExceptions()

# Keys of run.json that differ between two runs of the same job ("input": the
# mosaic's run reads the same cells from another file).
VOLATILE = re.compile(r"time|seconds|elapsed|duration|host|date|started|finished|pid|^input$", re.I)

differences = []


def differ(what):
    differences.append(what)
    print(what)


def compare_raster(name, a_path, b_path):
    a, b = gdal.Open(a_path), gdal.Open(b_path)
    for what, left, right in (
        ("size", (a.RasterXSize, a.RasterYSize, a.RasterCount), (b.RasterXSize, b.RasterYSize, b.RasterCount)),
        ("geotransform", a.GetGeoTransform(), b.GetGeoTransform()),
        ("coordinate system", a.GetProjection(), b.GetProjection()),
    ):
        if left != right:
            differ(f"{name}: {what} {left} against {right}")
            return
    for index in range(1, a.RasterCount + 1):
        band_a, band_b = a.GetRasterBand(index), b.GetRasterBand(index)
        if (band_a.DataType, band_a.GetNoDataValue()) != (band_b.DataType, band_b.GetNoDataValue()):
            differ(f"{name}: band {index} type or no-data differ")
            continue
        # Row by row, so that a large raster is never held twice.
        for row in range(a.RasterYSize):
            left = band_a.ReadRaster(0, row, a.RasterXSize, 1)
            right = band_b.ReadRaster(0, row, a.RasterXSize, 1)
            if left != right:
                size = gdal.GetDataTypeSize(band_a.DataType) // 8
                column = next(i for i in range(0, len(left), size) if left[i:i + size] != right[i:i + size]) // size
                differ(f"{name}: band {index} differs first at column {column}, row {row}")
                break


def features(layer):
    layer.ResetReading()
    for feature in layer:
        geometry = feature.GetGeometryRef()
        yield (feature.GetFID(), [feature.GetField(i) for i in range(feature.GetFieldCount())],
               bytes(geometry.ExportToIsoWkb()) if geometry is not None else None)


def compare_vector(name, a_path, b_path):
    a, b = ogr.Open(a_path), ogr.Open(b_path)
    names_a = [a.GetLayer(i).GetName() for i in range(a.GetLayerCount())]
    names_b = [b.GetLayer(i).GetName() for i in range(b.GetLayerCount())]
    if names_a != names_b:
        differ(f"{name}: layers {names_a} against {names_b}")
        return
    for layer_name in names_a:
        la, lb = a.GetLayerByName(layer_name), b.GetLayerByName(layer_name)
        where = f"{name}:{layer_name}"
        definition = lambda layer: [(f.GetName(), f.GetType()) for f in layer.schema]
        if definition(la) != definition(lb) or la.GetGeomType() != lb.GetGeomType():
            differ(f"{where}: fields or geometry type differ")
            continue
        srs_a, srs_b = la.GetSpatialRef(), lb.GetSpatialRef()
        if (srs_a is None) != (srs_b is None) or (srs_a is not None and not srs_a.IsSame(srs_b)):
            differ(f"{where}: coordinate systems differ")
        if la.GetFeatureCount() != lb.GetFeatureCount():
            differ(f"{where}: {la.GetFeatureCount()} features against {lb.GetFeatureCount()}")
            continue
        for left, right in zip(features(la), features(lb)):
            if left != right:
                differ(f"{where}: feature {left[0]} differs ({left[1]} against {right[1]})")
                break


def stable(value):
    if isinstance(value, dict):
        return {k: stable(v) for k, v in value.items() if not VOLATILE.search(k)}
    if isinstance(value, list):
        return [stable(v) for v in value]
    return value


def compare_json(name, a_path, b_path, ignored):
    with open(a_path) as fa, open(b_path) as fb:
        left, right = stable(json.load(fa)), stable(json.load(fb))
    for key in ignored:
        left.pop(key, None)
        right.pop(key, None)
    if left != right:
        differ(f"{name}: differs apart from times and hosts:\n  {left}\n  {right}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    expected, actual, ignored = sys.argv[1], sys.argv[2], sys.argv[3:]
    names_a, names_b = sorted(os.listdir(expected)), sorted(os.listdir(actual))
    if names_a != names_b:
        differ(f"files {names_a} against {names_b}")
    for name in sorted(set(names_a) & set(names_b)):
        a_path, b_path = os.path.join(expected, name), os.path.join(actual, name)
        if name.endswith(".tif"):
            compare_raster(name, a_path, b_path)
        elif name.endswith(".gpkg"):
            compare_vector(name, a_path, b_path)
        elif name.endswith(".json"):
            compare_json(name, a_path, b_path, ignored)
        elif not filecmp.cmp(a_path, b_path, shallow=False):
            differ(f"{name}: the files differ")
    if not names_a:
        differ(f"{expected} is empty")
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
