/*
 * Makes and finds the merge parts, folders in the work folder that each hold the tree list and
 * crown polygons of a run of tile rows. The folders themselves are the shared state: one usability
 * check decides, from a part's meta.json and the tiles on disk, whether it still counts, and the
 * functions that look for parts go through it. Writing a part builds it in a staging folder and
 * then publishes it under its final name. Completing a merge covers the plan's tile rows from the
 * top with usable parts, writes the gaps one tile row each, and returns the parts in row order.
 */
#include "crownmap/pipeline/merge_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>

#include <sys/stat.h>

#include <ogr_geometry.h>

#include "core/coordinates.h"
#include "core/failure.h"
#include "crownmap/inventory/tree_figures.h"
#include "crownmap/output/layers.h"
#include "crownmap/output/part_rows.h"
#include "crownmap/pipeline/crown_stitching.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/support/parallel.h"
#include "crownmap/support/staging.h"
#include "crownmap/support/work_file.h"

namespace forest::crownmap {

namespace fs = std::filesystem;

namespace {

// The merge parts' folder in the work folder, and a part's in it.
// 1: the tree list and the crown polygons of the part's tops, their ids from 1.
constexpr int PART_FORMAT = 2;
// The limit handed to readWorkFile for meta.json. The tiles' stamp is stored as one hash, so the
// file does not grow with the number of tiles or trees.
constexpr std::uint64_t PART_META_LIMIT = 4096;

std::string partsFolder(const std::string& workdir) { return workdir + "/merge"; }

std::string partName(RowRange rows)
{
    // Rows 3:4 give rows_000003_000004. Six digits is the least width, not the greatest; two
    // 32-bit numbers with their signs make at most 28 characters.
    char name[48];
    std::snprintf(name, sizeof name, "rows_%06d_%06d", rows.from, rows.to);
    return name;
}

std::string partFolder(const std::string& workdir, RowRange rows) { return partsFolder(workdir) + "/" + partName(rows); }

// The tiles of these rows as they were written: a part made of them is stale
// once one of them is written again (a tile run again after damage).
std::string tilesStamp(const Plan& plan, const std::string& workdir, RowRange rows)
{
    std::string text;
    // Tiles are numbered row by row: with tilesX 4, rows 2:3 are the tiles 8 to 11.
    for (std::int32_t i = rows.from * plan.tilesX; i < rows.to * plan.tilesX; ++i) {
        struct stat st {};
        // A tile without its meta.json gives the empty stamp, which differs from the stamp of rows
        // whose tiles are all there, since a hash written as text has at least one digit.
        if (::stat((tileFolder(workdir, i) + "/meta.json").c_str(), &st) != 0) return {};
        text += std::to_string(i) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
                std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
    }
    return std::to_string(fnv1a(text));
}

// The part of these rows in the work folder when it is complete, of this plan
// and of the tiles there now, and read every tile row that reaches its rows
// (`reach`).
std::optional<PartMeta> usablePart(const Plan& plan, const std::string& workdir, const std::string& key, RowRange rows,
                                   RowRange reach)
{
    const std::string folder = partFolder(workdir, rows);
    // Unreadable, damaged or incomplete metadata means no usable part, not an error: the caller
    // can then write the part afresh.
    try {
        const nlohmann::json j = nlohmann::json::parse(readWorkFile(folder + "/meta.json", PART_META_LIMIT));
        if (j.at("plan").get<std::string>() != key || j.at("format").get<int>() != PART_FORMAT) return std::nullopt;
        PartMeta m;
        m.rows = {j.at("rows").at(0).get<std::int32_t>(), j.at("rows").at(1).get<std::int32_t>()};
        m.read = {j.at("read").at(0).get<std::int32_t>(), j.at("read").at(1).get<std::int32_t>()};
        m.tops = j.at("tops").get<std::int64_t>();
        m.withDbh = j.at("trees_with_dbh").get<std::int64_t>();
        m.crowns = {j.at("crowns_flood").get<std::int64_t>(), j.at("crowns_grow").get<std::int64_t>()};
        m.folder = folder;
        std::error_code ec;
        // The part must have read at least the rows that reach it now. If a buffer has grown so
        // that `reach` is 1:6, a part that read 2:6 is refused, while one that read 0:6 passes.
        // The stamp is worked out over the rows the part read, not over `reach`, because the
        // stored one was made over those.
        if (!(m.rows == rows) || m.read.from > reach.from || m.read.to < reach.to ||
            !fs::is_regular_file(rowsFile(folder, "tops"), ec) ||
            j.at("tiles").get<std::string>() != tilesStamp(plan, workdir, m.read))
            return std::nullopt;
        return m;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const Failure&) {
        return std::nullopt;
    }
}

// Rows [from, to) of the parts' folder named as parts.
std::vector<RowRange> partsNamed(const std::string& workdir, const Plan& plan)
{
    std::vector<RowRange> named;
    std::error_code ec;
    for (fs::directory_iterator it(partsFolder(workdir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        RowRange rows;
        char rest = 0;
        // The third conversion catches trailing text, so rows_000000_000001.replaced gives 3 and
        // is skipped. Comparing with the rebuilt name drops other spellings such as rows_0_1,
        // which partFolder would never lead to.
        if (std::sscanf(name.c_str(), "rows_%d_%d%c", &rows.from, &rows.to, &rest) != 2 || partName(rows) != name) continue;
        if (rows.from >= 0 && rows.from < rows.to && rows.to <= plan.tilesY) named.push_back(rows);
    }
    // At the same first row the longest part comes first, which completeParts relies on to prefer
    // it.
    std::sort(named.begin(), named.end(), [](RowRange a, RowRange b) { return a.from != b.from ? a.from < b.from : a.to > b.to; });
    return named;
}

// The tree list of the part's rows; returns the number of trees with a stem
// diameter.
std::int64_t writeTops(const std::string& folder, const Plan& plan, TileRows& rows)
{
    PartRowsWriter out(rowsFile(folder, "tops"), rowColumns(topsFields(plan)));
    const auto& g = plan.geotransform;
    std::int64_t written = 0, withDbh = 0;
    for (std::int32_t r = rows.rows().from; r < rows.rows().to; ++r) {
        const std::vector<TileTop> tops = rows.tops(r);
        for (const TileTop& t : tops) {
            // Ids run on across the part's tile rows and start at 1 in each part, so they are not
            // yet the ids of the whole tree list.
            const auto id = static_cast<int>(++written);
            // The centre of the top's cell, as the maxima file gives it.
            TMAXIMUM m;
            m.X = t.column;
            m.Y = t.row;
            computeMapCoordinates(std::span<TMAXIMUM>(&m, 1), g[1], g[0], g[3]);
            // Values go out by position, without names: their order, and the options that add
            // columns below, have to agree with topsFields.
            out.integer(id);
            out.geometry(OGRPoint(m.REALX, m.REALY));
            out.integer(id);
            out.integer(t.column);
            out.integer(t.row);
            out.real(static_cast<double>(t.height));
            out.real(static_cast<double>(t.smoothed));
            out.real(t.diameter);
            if (plan.options.flood()) {
                out.real(t.crownAreaFlood);
                out.real(crownDiameterM(t.crownAreaFlood));
            }
            if (plan.options.growing()) {
                out.real(t.crownAreaGrow);
                out.real(crownDiameterM(t.crownAreaGrow));
            }
            if (plan.options.dbhModel) {
                // No estimate is written as none, never as a number.
                if (std::isnan(t.dbhCm)) {
                    // Two nulls, for the diameter and the basal area, keep the row as long as the
                    // others.
                    out.null();
                    out.null();
                } else {
                    out.real(t.dbhCm);
                    out.real(basalAreaM2(t.dbhCm));
                    ++withDbh;
                }
            }
            out.endRow();
        }
    }
    out.commit();
    return withDbh;
}

}  // namespace

// Goes down the rows and takes the longest usable part that starts exactly where the last one
// ended. With six tile rows and the parts 0:4 and 2:6, it takes 0:4, passes over 2:6 and writes
// 4:5 and 5:6. So the parts returned neither overlap nor leave a gap.
std::vector<PartMeta> completeParts(const Plan& plan, const std::string& workdir, const std::vector<RowRange>& windows,
                                    int jobs, const Stage& stage, bool& written)
{
    const std::string key = planKey(plan);
    std::vector<std::optional<PartMeta>> chosen;
    std::vector<RowRange> missing;
    const std::vector<RowRange> named = partsNamed(workdir, plan);
    for (std::int32_t row = 0; row < plan.tilesY;) {
        std::optional<PartMeta> found;
        for (const RowRange rows : named)
            if (rows.from == row && (found = usablePart(plan, workdir, key, rows, partReach(plan, windows, rows)))) break;
        if (found) {
            row = found->rows.to;
            chosen.push_back(std::move(found));
            continue;
        }
        missing.push_back({row, row + 1});
        // An empty place holds the position of the missing part, so that `chosen` stays in row
        // order.
        chosen.emplace_back();
        ++row;
    }
    written = !missing.empty();
    std::mutex mutex;
    std::size_t done = 0;
    // Jobs to spare draw the crowns of a part beside each other.
    const int threads = std::max(1, jobs / std::max(1, static_cast<int>(missing.size())));
    parallelFor(static_cast<std::int32_t>(missing.size()), jobs, [&](std::int32_t i) {
        writeMergePart(plan, workdir, missing[static_cast<std::size_t>(i)], threads);
        // The lock covers both the count and the report, so progress never steps back.
        const std::lock_guard lock(mutex);
        stage(static_cast<double>(++done) / static_cast<double>(missing.size()), "merge parts");
    });
    std::vector<PartMeta> parts;
    for (std::size_t k = 0, m = 0; k < chosen.size(); ++k) {
        if (!chosen[k]) {
            // Empty places and `missing` were filled in the same order, so the next missing entry
            // belongs to this place.
            const RowRange rows = missing[m++];
            chosen[k] = usablePart(plan, workdir, key, rows, partReach(plan, windows, rows));
            if (!chosen[k]) throw Failure::inFile(partFolder(workdir, rows), "the merge part just written cannot be read back");
        }
        parts.push_back(std::move(*chosen[k]));
    }
    return parts;
}

// Looks only, and only for a part with exactly these bounds: asking for 0:1 does not find a part
// 0:4.
std::optional<PartMeta> mergePart(const Plan& plan, const std::string& workdir, RowRange rows, const std::vector<RowRange>& windows)
{
    return usablePart(plan, workdir, planKey(plan), rows, partReach(plan, windows, rows));
}

RowRange rowRangeFromText(const std::string& text, const Plan& plan)
{
    RowRange rows;
    char rest = 0;
    const std::string bounds = "0:" + std::to_string(plan.tilesY);
    // The scan alone would accept spaces and signs, as in "+2:5", so other characters are refused
    // separately. TO is exclusive: 2:5 means rows 2, 3 and 4.
    if (std::sscanf(text.c_str(), "%d:%d%c", &rows.from, &rows.to, &rest) != 2 || text.find_first_not_of("0123456789:") != std::string::npos)
        throw Failure("--rows " + text + ": give tile rows as FROM:TO, whole numbers within " + bounds);
    if (rows.from < 0 || rows.from >= rows.to || rows.to > plan.tilesY)
        throw Failure("--rows " + text + ": the plan has tile rows " + bounds + "; FROM must be below TO");
    return rows;
}

// Returns false, writing nothing, when a usable part of these rows is already there.
bool writeMergePart(const Plan& plan, const std::string& workdir, RowRange rows, int threads)
{
    if (rows.from < 0 || rows.from >= rows.to || rows.to > plan.tilesY)
        throw Failure("tile rows " + std::to_string(rows.from) + ":" + std::to_string(rows.to) + " are not in the plan");
    initialiseGdal();
    const std::string key = planKey(plan);
    const std::string folder = partFolder(workdir, rows);
    std::vector<RowRange> windows = windowRows(plan, knownBuffers(plan, workdir));
    // Worked out before `windows` is moved into the TileRows below.
    const RowRange reach = partReach(plan, windows, rows);
    if (usablePart(plan, workdir, key, rows, reach)) return false;
    TileRows tileRows(plan, workdir, rows, std::move(windows));
    std::error_code ec;
    fs::create_directories(partsFolder(workdir), ec);
    // What runs of this part killed on this machine left.
    removeAbandonedStaging(partsFolder(workdir), {partName(rows), partName(rows) + ".replaced"});
    StagedFolder staged(folder);
    std::vector<std::string> methods;
    if (plan.options.flood()) methods.push_back("flood");
    if (plan.options.growing()) methods.push_back("grow");
    // The stamp is taken before the crowns are measured and drawn: a tile written again during
    // that work makes the part stale.
    nlohmann::ordered_json meta{{"plan", key}, {"format", PART_FORMAT}, {"rows", {rows.from, rows.to}},
                                {"read", {tileRows.read().from, tileRows.read().to}},
                                {"tiles", tilesStamp(plan, workdir, tileRows.read())}, {"tops", tileRows.topCount()}};
    tileRows.measureCrowns(methods, plan.options.dbhModel);
    meta["trees_with_dbh"] = writeTops(staged.folder(), plan, tileRows);
    // Both counts are stored, 0 for a method not run, because usablePart requires both keys.
    for (const char* method : {"flood", "grow"})
        meta[std::string("crowns_") + method] = std::find(methods.begin(), methods.end(), method) == methods.end()
                                                    ? 0
                                                    : writeCrownPolygons(staged.folder(), plan, workdir, method, tileRows, threads);
    staged.write("meta.json", meta.dump() + '\n');
    publishReplacing(staged, folder, "merge part", [&] { return usablePart(plan, workdir, key, rows, reach).has_value(); });
    return true;
}

std::vector<RowRange> completeMergeParts(const Plan& plan, const std::string& workdir)
{
    const std::string key = planKey(plan);
    const std::vector<RowRange> windows = windowRows(plan, knownBuffers(plan, workdir));
    std::vector<RowRange> complete;
    for (const RowRange rows : partsNamed(workdir, plan))
        if (usablePart(plan, workdir, key, rows, partReach(plan, windows, rows))) complete.push_back(rows);
    return complete;
}

}  // namespace forest::crownmap
