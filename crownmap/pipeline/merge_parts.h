// The merge parts: a part of some tile rows holds what depends on the tops of
// those rows, their features of the tree list and the polygons of their
// crowns, read from their own tile rows and from those whose tiles' windows
// reach them. Parts are written as their tiles complete, on several threads
// or machines, each into WORKDIR/merge/rows_FROM_TO (a file of rows of each
// layer, crownmap/output/part_rows.h, and meta.json, with the plan's key and a
// stamp of the tiles it read); a part is used while both still hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crownmap/pipeline/tile_rows.h"
#include "crownmap/support/progress.h"

namespace forest::crownmap {

// "FROM:TO", tile rows of the plan, 0 <= FROM < TO <= tile rows; throws
// Failure saying what is wrong otherwise.
RowRange rowRangeFromText(const std::string& text, const Plan& plan);

// Writes the merge part of tile rows `rows` unless a complete one is there;
// true when it wrote it. Fails, naming them, when tiles it reads are missing.
// Its crowns' shapes are drawn on up to `threads` threads.
bool writeMergePart(const Plan& plan, const std::string& workdir, RowRange rows, int threads = 1);
// The complete merge parts in the work folder, for `crownmap status`.
std::vector<RowRange> completeMergeParts(const Plan& plan, const std::string& workdir);

// What the join takes of a part besides its features.
struct PartMeta {
    RowRange rows, read;  // its tile rows, and those it read
    std::int64_t tops = 0, withDbh = 0;
    std::array<std::int64_t, 2> crowns{};  // flood, grow
    std::string folder;                    // its files of rows
};

// The complete part of tile rows `rows` in the work folder, as the join takes
// it, when there is one that read every tile row reaching its rows with these
// windows.
std::optional<PartMeta> mergePart(const Plan& plan, const std::string& workdir, RowRange rows, const std::vector<RowRange>& windows);

// The parts that cover every tile row once, in order: complete ones where
// there are, the longest first, and a part of each tile row between them,
// written first on `jobs` threads; `written` tells whether any was.
std::vector<PartMeta> completeParts(const Plan& plan, const std::string& workdir, const std::vector<RowRange>& windows,
                                    int jobs, const Stage& stage, bool& written);

}  // namespace forest::crownmap
