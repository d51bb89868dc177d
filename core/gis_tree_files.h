// Tree lists in GIS files of points, read through OGR (see readTreeFile).
#pragma once

#include <string>

#include "core/tree_files.h"

namespace forest::match {

// True for the extensions of the GIS formats read through OGR, and for any
// SQLite file (a GeoPackage under another name).
bool isGisFile(const std::string& path);

// heightField: the field of the heights, empty for "height".
TreeFile readGisTreeFile(const std::string& path, TreeRole role, const std::string& heightField = "");

}  // namespace forest::match
