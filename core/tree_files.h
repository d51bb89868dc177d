// The two tree lists the matching reads: reference trees (TAB-separated with
// the columns "map x", "map y", "height", as the sample generator's true-tree
// list) and the maxima text file of treespot (its columns "real x", "real y",
// "real h"). Columns are found by their names in the header line; reals use
// the user's decimal separator.
//
// Both may also be GIS files of points, read through OGR: a GeoPackage, a CSV
// or TSV file (by its extension .gpkg, .csv, .tsv; also .geojson, .shp, .fgb,
// .gml, .kml, .sqlite, or any SQLite file): see readTreeFile.
#pragma once

#include <string>
#include <vector>

namespace forest::match {

struct Tree {
    double x = 0.0;       // map easting, metres
    double y = 0.0;       // map northing, metres
    double height = 0.0;  // metres
};

// Coordinates and heights further than this from zero are refused, so that no
// distance computed from them can overflow.
constexpr double VALUE_LIMIT = 1e9;

// Both throw forest::Failure naming the file and, for a bad line, the line
// number and its text. A file with a header line and nothing else is an empty
// list; a file without even the header line is refused.
std::vector<Tree> readReferenceTrees(const std::string& path);
std::vector<Tree> readDetectedTops(const std::string& path);

enum class TreeRole { Reference, Detected };

struct TreeFile {
    std::string path;
    std::vector<Tree> trees;
    // The file's coordinate system as well-known text, and its name; empty
    // when the file has none (the text lists, a CSV file).
    std::string coordinateSystem;
    std::string coordinateSystemName;
    // Each tree's id as its file gives it (a GIS file's field "id", or for
    // reference trees "tree id"); empty when the file has no such field.
    std::vector<std::string> ids;
};

// A text list as above, or a GIS file of points. In a GIS file the layer is
// the only layer of points, or the layer "tops" (crownmap's crowns.gpkg) when
// there are several. A tree's place is its point geometry where the layer has
// one, else the fields "x" and "y" or "map x" and "map y"; its height the
// field "height" (for a detected top the raw canopy height of its cell:
// crownmap's "height", not its "smoothed_height"; of a maxima file the
// column "real h", not "flt h"). A reference tree's height is read from the
// column or field heightField instead where one is named (a field stem map's
// "h"). Field names are compared without regard to case, an underscore
// standing for a blank; text fields hold numbers with a point or the user's
// decimal separator.
TreeFile readTreeFile(const std::string& path, TreeRole role, const std::string& heightField = "");

// Throws forest::Failure naming both files when both have a coordinate
// system and the two differ; a file without one is taken as it is.
void requireSameCoordinateSystem(const TreeFile& reference, const TreeFile& detected);

}  // namespace forest::match
