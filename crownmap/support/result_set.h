// The outputs of a run in OUTDIR (crowns.gpkg, crowns_flood.tif, grid.tif,
// crowns_grow.tif, run.json; of crownmap change change.gpkg, change.tif,
// change_grid.tif, run.json) change as one set: a reader, a failure or a kill
// at any moment leaves the complete old set or the complete new one, the
// latter at the latest once the next run into the folder has started.
//
// The swap, under a lock on OUTDIR (flock on the folder itself):
//   1. the staged folder, complete with the list of its files (".set"),
//      becomes OUTDIR/.crownmap-new in one rename: from here on the new set
//      is the one that counts;
//   2. every file of the old set, and whatever described it (a GIS's .aux.xml
//      and .ovr beside it, the crown raster of a method not run again), is
//      moved into OUTDIR/.crownmap-old, run.json first;
//   3. the new files are moved into OUTDIR, run.json last; ".set" is removed,
//      then .crownmap-new;
//   4. .crownmap-old is removed.
// A swap that was killed is finished by the next one before anything else
// (steps 2 to 4 again: a file is new where .crownmap-new no longer holds it).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "crownmap/support/staging.h"

namespace forest::crownmap {

// The files of a result set, in the order they are published (run.json last).
extern const std::vector<std::string> RESULT_FILES;

// Fails naming it when a result file in outdir is a folder or a special file,
// which the swap would move away as if it were an old output.
void checkResultPaths(const std::string& outdir);

// Fails naming both when the input raster is, or through a link is the same
// file as, one that a run into outdir replaces or removes.
void refuseInputAsOutput(const std::string& input, const std::string& outdir);

// Finishes a swap a killed run left in outdir and removes the staging folders
// that runs of this machine, killed meanwhile, left there.
void recoverResultSet(const std::string& outdir);

// The files `names` of the staged folder (in outdir) replace the set in
// outdir as described above; `afterMove`, when given, is called after each
// file moved (a test stops the swap there by throwing).
void publishResultSet(StagedFolder& staged, const std::string& outdir, const std::vector<std::string>& names,
                      const std::function<void()>& afterMove = {});

}  // namespace forest::crownmap
