#include "core/scoring.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "core/failure.h"
#include "core/numeric.h"
#include "core/textio.h"

namespace forest::match {

namespace {

std::optional<double> ratio(std::int64_t numerator, std::int64_t denominator)
{
    if (denominator == 0) return std::nullopt;
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

std::optional<double> mean(double sum, std::int64_t count)
{
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

// One matched pair into a tally.
void addPair(Tally& t, const Tree& r, const Tree& d)
{
    const double distance = std::hypot(d.x - r.x, d.y - r.y);
    ++t.matched;
    t.sumDistance += distance;
    t.sumSquaredDistance += distance * distance;
    t.sumHeightDifference += d.height - r.height;
}

}  // namespace

void checkOptions(const ScoreOptions& options)
{
    checkLimits(options.limits);
    if (!(options.classWidth >= CLASS_WIDTH_MINIMUM && options.classWidth <= CLASS_WIDTH_MAXIMUM))
        throw Failure("the height class width must lie between 0.01 and 1000 m");
}

std::optional<double> Tally::recall() const { return ratio(matched, reference); }
std::optional<double> Tally::precision() const { return ratio(matched, detected); }
std::optional<double> Tally::fScore() const { return ratio(2 * matched, reference + detected); }
std::optional<double> Tally::meanDistance() const { return mean(sumDistance, matched); }
std::optional<double> Tally::meanHeightDifference() const { return mean(sumHeightDifference, matched); }
std::optional<double> Tally::rmsDistance() const
{
    const auto meanSquare = mean(sumSquaredDistance, matched);
    if (!meanSquare) return std::nullopt;
    return std::sqrt(*meanSquare);
}

std::int64_t heightClass(double height, double classWidth)
{
    return roundHalfEven(std::floor(height / classWidth), "the height class");
}

void addTally(Tally& sum, const Tally& t)
{
    sum.reference += t.reference;
    sum.detected += t.detected;
    sum.matched += t.matched;
    sum.sumDistance += t.sumDistance;
    sum.sumSquaredDistance += t.sumSquaredDistance;
    sum.sumHeightDifference += t.sumHeightDifference;
}

Score scoreTrees(const std::vector<Tree>& reference, const std::vector<Tree>& detected, const ScoreOptions& options)
{
    checkOptions(options);
    const std::vector<MatchedPair> pairs = matchTrees(reference, detected, options.limits);

    Score score;
    score.all.reference = static_cast<std::int64_t>(reference.size());
    score.all.detected = static_cast<std::int64_t>(detected.size());
    for (const Tree& r : reference) ++score.byClass[heightClass(r.height, options.classWidth)].reference;
    std::vector<char> isMatched(detected.size(), 0);
    for (const MatchedPair& p : pairs) {
        const Tree& r = reference[static_cast<std::size_t>(p.reference)];
        const Tree& d = detected[static_cast<std::size_t>(p.detected)];
        isMatched[static_cast<std::size_t>(p.detected)] = 1;
        Tally& group = score.byClass[heightClass(r.height, options.classWidth)];
        ++group.detected;
        addPair(score.all, r, d);
        addPair(group, r, d);
    }
    for (std::size_t j = 0; j < detected.size(); ++j)
        if (!isMatched[j]) ++score.byClass[heightClass(detected[j].height, options.classWidth)].detected;
    return score;
}

Tally scoreAll(const ReferenceTrees& reference, const std::vector<Tree>& detected)
{
    const std::vector<MatchedPair> pairs = matchTrees(reference, detected);
    Tally all;
    all.reference = static_cast<std::int64_t>(reference.trees().size());
    all.detected = static_cast<std::int64_t>(detected.size());
    for (const MatchedPair& p : pairs)
        addPair(all, reference.trees()[static_cast<std::size_t>(p.reference)], detected[static_cast<std::size_t>(p.detected)]);
    return all;
}

Score scoreFile(const std::vector<Tree>& reference, const std::string& maximaPath, const ScoreOptions& options)
{
    Score score = scoreTrees(reference, readDetectedTops(maximaPath), options);
    score.file = maximaPath;
    return score;
}

Score scoreFile(const std::string& referencePath, const std::string& maximaPath, const ScoreOptions& options)
{
    return scoreFile(readTreeFile(referencePath, TreeRole::Reference), maximaPath, options);
}

Score scoreFile(const TreeFile& reference, const std::string& detectionPath, const ScoreOptions& options)
{
    const TreeFile detected = readTreeFile(detectionPath, TreeRole::Detected);
    requireSameCoordinateSystem(reference, detected);
    Score score = scoreTrees(reference.trees, detected.trees, options);
    score.file = detectionPath;
    return score;
}

namespace {

std::string fixed(std::optional<double> value, int decimals, char separator)
{
    if (!value) return "NA";
    std::string text = formatFixed(*value, decimals, separator);
    bool zero = true;
    for (const char c : text)
        if (c >= '1' && c <= '9') zero = false;
    // A tiny negative mean rounds to "-0.000"; show it as zero.
    if (zero && text.front() == '-') text.erase(0, 1);
    return text;
}

std::string tallyColumns(const Tally& t, char separator)
{
    return std::to_string(t.reference) + '\t' + std::to_string(t.detected) + '\t' + std::to_string(t.matched) + '\t' +
           std::to_string(t.omissions()) + '\t' + std::to_string(t.commissions()) + '\t' +
           fixed(t.recall(), 4, separator) + '\t' + fixed(t.precision(), 4, separator) + '\t' +
           fixed(t.fScore(), 4, separator) + '\t' + fixed(t.meanDistance(), 3, separator) + '\t' +
           fixed(t.rmsDistance(), 3, separator) + '\t' + fixed(t.meanHeightDifference(), 3, separator);
}

std::string classLabel(std::int64_t k, double width, char separator)
{
    return formatGeneral(static_cast<double>(k) * width, separator) + ".." +
           formatGeneral(static_cast<double>(k + 1) * width, separator);
}

}  // namespace

std::string formatTable(const std::vector<Score>& scores, bool byHeight, double classWidth, char separator)
{
    const bool plots = std::any_of(scores.begin(), scores.end(), [](const Score& s) { return !s.plot.empty(); });
    std::string text = "file\t";
    if (plots) text += "plot\t";
    if (byHeight) text += "height class\t";
    text += "reference\tdetected\tmatched\tomissions\tcommissions\trecall\tprecision\tF-score\t"
            "mean offset\tRMS offset\tmean CHM height difference\n";
    std::set<std::int64_t> classes;
    for (const Score& s : scores)
        for (const auto& entry : s.byClass) classes.insert(entry.first);
    for (const Score& s : scores) {
        const std::string start = s.file + '\t' + (plots ? s.plot + '\t' : std::string());
        text += start;
        if (byHeight) text += "all\t";
        text += tallyColumns(s.all, separator) + '\n';
        if (!byHeight) continue;
        for (const std::int64_t k : classes) {
            const auto found = s.byClass.find(k);
            const Tally tally = found == s.byClass.end() ? Tally{} : found->second;
            text += start + classLabel(k, classWidth, separator) + '\t' + tallyColumns(tally, separator) + '\n';
        }
    }
    return text;
}

}  // namespace forest::match
