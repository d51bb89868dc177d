// Vector files opened through GDAL (trees, stands, areas, plots), looked at
// before GDAL reads a byte: a FIFO, a device or a folder given as the file, as
// a file beside it of its name (a shapefile's .dbf) or as a source a vector VRT
// names would block for ever or read as nothing.
#pragma once

#include <string>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

namespace forest {

// `path` opened as vector data, `what` saying what it holds ("stands",
// "reference trees"). Throws Failure naming the file when it does not exist,
// is no regular file, has a special file beside it, is a VRT naming a special
// file (at any depth), cannot be read by GDAL, or is a shapefile whose .dbf
// GDAL cannot read (it would give the shapes without their fields).
GDALDatasetUniquePtr openVectorFile(const std::string& path, const std::string& what);

// The coordinate system a layer records, or nullptr when it records none,
// GDAL's stand-ins for a GeoPackage's "undefined" systems (srs_id 0 and -1)
// included.
const OGRSpatialReference* recordedSystem(OGRLayer& layer);

}  // namespace forest
