"""The peer chain in Python for bench/crownmap_chain.sh: a 3 x 3 Gaussian (sigma 1), strict 3 x 3
maxima above 6 m, scikit-image's watershed from them down to 3 m, GDAL polygonize.
  crownmap_peer.py CHM.tif OUT.gpkg"""
import sys

import numpy as np
from osgeo import gdal, ogr, osr
from scipy import ndimage
from skimage.segmentation import watershed

gdal.UseExceptions()
src, out = sys.argv[1], sys.argv[2]
ds = gdal.Open(src)
band = ds.GetRasterBand(1)
chm = band.ReadAsArray().astype(np.float32)
nodata = band.GetNoDataValue()
if nodata is not None:
    chm[chm == nodata] = 0
chm[~np.isfinite(chm)] = 0

smooth = ndimage.gaussian_filter(chm, sigma=1.0, truncate=1.0, mode="mirror")
ring = np.ones((3, 3), bool)
ring[1, 1] = False
tops = (smooth > ndimage.maximum_filter(smooth, footprint=ring, mode="nearest")) & (smooth >= 6.0)
markers, count = ndimage.label(tops)
del tops
labels = watershed(-smooth, markers, mask=smooth > 3.0).astype(np.int32)
del smooth, markers, chm

mem = gdal.GetDriverByName("MEM").Create("", ds.RasterXSize, ds.RasterYSize, 1, gdal.GDT_Int32)
mem.SetGeoTransform(ds.GetGeoTransform())
mem.SetProjection(ds.GetProjection())
mem.GetRasterBand(1).WriteArray(labels)
del labels
vector = ogr.GetDriverByName("GPKG").CreateDataSource(out)
srs = osr.SpatialReference()
srs.ImportFromWkt(ds.GetProjection())
layer = vector.CreateLayer("crowns", srs, ogr.wkbPolygon)
layer.CreateField(ogr.FieldDefn("id", ogr.OFTInteger))
vector.StartTransaction()
gdal.Polygonize(mem.GetRasterBand(1), mem.GetRasterBand(1), layer, 0)
vector.CommitTransaction()
print(count, "tops", layer.GetFeatureCount(), "polygons")
