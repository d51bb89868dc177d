// The outputs of a run in OUTDIR (crowns.gpkg, crowns_flood.tif, grid.tif,
// crowns_grow.tif, run.json; of crownmap change change.gpkg, change.tif,
// change_grid.tif, run.json), and those of tune (tune.csv, tune.json), change
// as one set: a reader, a failure or a kill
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
// tune's set is swapped alike through .crownmap-tune-new and -old, tune.json
// taking the place of run.json.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "crownmap/support/staging.h"

namespace forest::crownmap {

// The files of a result set, in the order they are published (run.json last).
extern const std::vector<std::string> RESULT_FILES;

// A kind of result set: crownmap's outputs, or tune's (tune.csv, then
// tune.json). Each has swap folders of its own (<swap>-new, <swap>-old), so
// that the two kinds share an OUTDIR without touching each other's files.
struct ResultSetKind {
    std::vector<std::string> files;    // in the order they are published, the one that names the run last
    std::string swap;                  // the base of the swap folders
    std::vector<std::string> staging;  // the bases of the staging folders a run leaves in OUTDIR
};
extern const ResultSetKind RUN_RESULTS;
extern const ResultSetKind TUNE_RESULTS;

// Fails naming it when a result file in outdir is a folder or a special file,
// which the swap would move away as if it were an old output.
void checkResultPaths(const std::string& outdir, const ResultSetKind& kind = RUN_RESULTS);

// Fails naming both when the input raster is, or through a link is the same
// file as, one that a run into outdir replaces or removes.
void refuseInputAsOutput(const std::string& input, const std::string& outdir, const ResultSetKind& kind = RUN_RESULTS);

// Finishes a swap a killed run left in outdir and removes the staging folders
// that runs of this machine, killed meanwhile, left there.
void recoverResultSet(const std::string& outdir, const ResultSetKind& kind = RUN_RESULTS);

// The files `names` of the staged folder (in outdir) replace the set in
// outdir as described above; `afterMove`, when given, is called after each
// file moved (a test stops the swap there by throwing).
void publishResultSet(StagedFolder& staged, const std::string& outdir, const std::vector<std::string>& names,
                      const std::function<void()>& afterMove = {}, const ResultSetKind& kind = RUN_RESULTS);

}  // namespace forest::crownmap
