// The trees of a run as the stand and grid figures take them: every tile's
// tops in id order, each with its crown's diameter and its stem diameter.
#pragma once

#include <string>

#include "crownmap/inventory/figures.h"
#include "crownmap/plan/plan.h"

namespace forest::crownmap {

// The trees of the tiles in id order, with the crown diameters of the first
// crown method (0 without one), to `visit`. Holds only the tile rows whose
// tops the crowns read so far can still reach.
void forEachTree(const Plan& plan, const std::string& workdir, const TreeVisitor& visit);

}  // namespace forest::crownmap
