/*
 * Loads each date's tree tops, estimates the shift between the dates and decides the status of
 * trees left without a partner. readTreeList gives the trees in id order, and asMatchTrees and
 * inFirstFrame keep their positions, so an index in a pair leads back to its tree. estimateShift
 * matches the taller first-date trees against the moved second-date ones round by round. The two
 * status functions need only the tree's height and the other date's highest cell near its top.
 */
#include "crownmap/change/tree_change.h"

#include <algorithm>
#include <cmath>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "core/matching.h"

namespace forest::crownmap {

namespace {

// The middle value, or the mean of the two middle ones.
double median(std::vector<double> values)
{
    // Needs at least one value: with n = 0 the even branch would index before the start.
    // estimateShift returns or breaks before it could pass an empty list.
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::optional<double> realField(const OGRFeature& f, int field)
{
    // GetFieldIndex gives -1 for a field the layer lacks, so a missing column and an empty entry
    // both come out as no value.
    if (field < 0 || !f.IsFieldSetAndNotNull(field)) return std::nullopt;
    return f.GetFieldAsDouble(field);
}

}  // namespace

std::vector<DatedTree> readTreeList(const std::string& gpkg, const Options& options)
{
    const GDALDatasetUniquePtr ds(GDALDataset::Open(gpkg.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    OGRLayer* layer = ds ? ds->GetLayerByName("tops") : nullptr;
    if (!layer) throw Failure::inFile(gpkg, "has no layer tops");
    const OGRFeatureDefn* defn = layer->GetLayerDefn();
    const std::string method = options.flood() ? "flood" : options.growing() ? "grow" : "";
    const int id = defn->GetFieldIndex("id"), height = defn->GetFieldIndex("height");
    // Without a crown method the index stays -1 and the area empty; with both methods on, flood is
    // the one read.
    const int area = method.empty() ? -1 : defn->GetFieldIndex(("crown_area_m2_" + method).c_str());
    const int dbh = defn->GetFieldIndex("dbh_cm");
    if (id < 0 || height < 0) throw Failure::inFile(gpkg, "its layer tops lacks the field id or height");
    std::vector<DatedTree> trees;
    for (const auto& f : *layer) {
        const OGRGeometry* g = f->GetGeometryRef();
        if (!g || wkbFlatten(g->getGeometryType()) != wkbPoint)
            throw Failure::inFile(gpkg, "tree " + std::to_string(f->GetFID()) + " of the layer tops is no point");
        const OGRPoint* p = g->toPoint();
        trees.push_back(DatedTree{f->GetFieldAsInteger(id), p->getX(), p->getY(), f->GetFieldAsDouble(height),
                                  realField(*f, area), realField(*f, dbh)});
    }
    std::stable_sort(trees.begin(), trees.end(), [](const DatedTree& a, const DatedTree& b) { return a.id < b.id; });
    return trees;
}

std::vector<match::Tree> asMatchTrees(const std::vector<DatedTree>& trees)
{
    std::vector<match::Tree> out;
    out.reserve(trees.size());
    for (const DatedTree& t : trees) out.push_back(match::Tree{t.x, t.y, t.height});
    return out;
}

std::vector<match::Tree> inFirstFrame(const std::vector<DatedTree>& young, const Alignment& shift)
{
    std::vector<match::Tree> out = asMatchTrees(young);
    for (match::Tree& t : out) {
        t.x -= shift.east;
        t.y -= shift.north;
    }
    return out;
}

Alignment estimateShift(const std::vector<DatedTree>& old, const std::vector<DatedTree>& young, double maxDistance,
                        bool iterate)
{
    Alignment a;
    a.applied = iterate;
    if (old.empty() || young.empty()) return a;
    std::vector<double> heights;
    for (const DatedTree& t : old) heights.push_back(t.height);
    // Of heights 8, 12, 20 and 24 m the median is 16 m, so the trees of 20 and 24 m are matched.
    const double tallest = median(heights);
    std::vector<match::Tree> tall;
    for (const DatedTree& t : old)
        if (t.height >= tallest) tall.push_back(match::Tree{t.x, t.y, t.height});
    const match::MatchLimits limits{maxDistance, std::nullopt};
    std::vector<match::MatchedPair> before;
    for (int round = 0; round < (iterate ? 10 : 1); ++round) {
        const std::vector<match::Tree> moved = inFirstFrame(young, a);
        const std::vector<match::MatchedPair> pairs = match::matchTrees(tall, moved, limits);
        // The same pairs would lead to the same shift, so a repeat ends the search. When no pair
        // is found, the shift of the round before stays.
        if (pairs.empty() || (round > 0 && pairs == before)) break;
        std::vector<double> east, north;
        for (const match::MatchedPair& p : pairs) {
            // p.reference counts in tall, not in old, whose lower trees were left out.
            east.push_back(moved[static_cast<std::size_t>(p.detected)].x - tall[static_cast<std::size_t>(p.reference)].x);
            north.push_back(moved[static_cast<std::size_t>(p.detected)].y - tall[static_cast<std::size_t>(p.reference)].y);
        }
        const double de = median(east), dn = median(north);
        std::vector<double> apart;
        for (std::size_t k = 0; k < east.size(); ++k) apart.push_back(std::hypot(east[k] - de, north[k] - dn));
        // In whole micrometres, as the matching measures.
        a.east = static_cast<double>(match::micrometres(a.east + de)) / 1e6;
        a.north = static_cast<double>(match::micrometres(a.north + dn)) / 1e6;
        a.pairs = static_cast<std::int64_t>(pairs.size());
        a.spread = median(apart);
        a.iterations = round + 1;
        before = pairs;
    }
    return a;
}

const char* statusName(TreeStatus status)
{
    switch (status) {
    case TreeStatus::Kept: return "kept";
    case TreeStatus::Lost: return "lost";
    case TreeStatus::New: return "new";
    case TreeStatus::Unmatched: return "unmatched";
    case TreeStatus::Outside: return "outside";
    }
    return "";
}

TreeStatus unpairedOldStatus(double heightOld, std::optional<double> highestNew, const ChangeRules& rules)
{
    if (!highestNew) return TreeStatus::Outside;
    // With lostShare 0.5 a 20 m tree is lost when the highest cell is below 10 m; at exactly 10 m
    // it is unmatched.
    return *highestNew < (1.0 - rules.lostShare) * heightOld ? TreeStatus::Lost : TreeStatus::Unmatched;
}

TreeStatus unpairedNewStatus(double heightNew, std::optional<double> highestOld, const ChangeRules& rules)
{
    if (!highestOld) return TreeStatus::Outside;
    // With newRise 2.0 a 12 m tree is new over 9.5 m, but unmatched over 10 m, since the rise must
    // exceed the limit.
    return heightNew - *highestOld > rules.newRise ? TreeStatus::New : TreeStatus::Unmatched;
}

}  // namespace forest::crownmap
