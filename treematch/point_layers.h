// The trees of one scoring as points, for a GIS: the pairs, the reference
// trees without a top and the tops without a tree.
#pragma once

#include <string>
#include <vector>

#include "core/matching.h"
#include "core/tree_files.h"

namespace forest::match {

// Writes a GeoPackage of three point layers in the detected file's coordinate
// system (else the reference's): "matched" (each pair at its detected top,
// with the top's id and raw canopy height, the reference tree's row in its
// file, its id where the file has one, its height, the height difference
// and the distance), "missed" (reference trees without a top) and "false"
// (tops without a tree). A top's id is its file's whole-number field "id",
// else its row from 1. With referenceIn and detectedIn (marks of the trees in
// the plots) the unpaired ones outside them are left out. The file appears
// whole or not at all; throws Failure naming it when it cannot be written.
void writePointLayers(const std::string& path, const TreeFile& reference, const TreeFile& detected,
                      const std::vector<MatchedPair>& pairs, const std::vector<char>& referenceIn = {},
                      const std::vector<char>& detectedIn = {});

}  // namespace forest::match
