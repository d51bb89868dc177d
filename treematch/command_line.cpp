#include "treematch/command_line.h"

#include <locale>
#include <optional>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/failure.h"
#include "core/message_text.h"
#include "core/textio.h"
#include "core/plots.h"
#include "core/scoring.h"
#include "treematch/point_layers.h"

namespace forest::match {

std::string usageText()
{
    return "Usage: treematch [OPTIONS] REFERENCE MAXIMA [MAXIMA ...]\n"
           "Scores maxima text files of treespot against reference trees.\n"
           "\n"
           "REFERENCE  TAB-separated tree list with a header line naming the columns\n"
           "           \"map x\", \"map y\" and \"height\" (the sample generator's BASE_trees.txt)\n"
           "MAXIMA     maxima text file of treespot; its columns \"real x\", \"real y\", \"real h\"\n"
           "Reals in both use the decimal separator of the user's regional settings.\n"
           "Both may also be GIS files of points (.gpkg, .csv, .tsv, .geojson, .shp, ...):\n"
           "point geometries or the fields \"x\", \"y\" (or \"map x\", \"map y\"), and \"height\"\n"
           "(of a top its raw canopy height, crownmap's \"height\"); in a file of several\n"
           "layers the layer \"tops\" (crownmap's crowns.gpkg). Files in different\n"
           "coordinate systems are refused.\n"
           "\n"
           "Options (values in metres, with a point or the user's separator):\n"
           "  --max-distance M           largest horizontal distance of a pair (default 2)\n"
           "  --max-height-difference M  largest height difference of a pair (default none)\n"
           "  --by-height                also score each reference height class\n"
           "  --class-width M            width of the height classes (default 5)\n"
           "  --points FILE              also write a GeoPackage of the points, with one MAXIMA\n"
           "                             file: layers \"matched\", \"missed\" and \"false\"\n"
           "  --height-field NAME        column or field of the reference trees' heights\n"
           "                             (default height; a field stem map's h, for one)\n"
           "  --plots FILE               polygons where the reference is complete: only the\n"
           "                             trees and tops inside count, each plot matched on its\n"
           "                             own; a line of all plots pooled, then one per plot\n"
           "  --plot-name FIELD          field of the plots' names (default plot 1, plot 2, ...)\n"
           "  --help                     print this text\n"
           "  --options-json             print the arguments and options as JSON (for the\n"
           "                             QGIS plugin)\n"
           "\n"
           "Matching: one-to-one pairs of a reference tree and a detected top within the\n"
           "limits (a pair exactly at a limit counts; distances in whole micrometres). Of\n"
           "all such assignments the one with the most pairs is taken and, among those,\n"
           "the one with the smallest total horizontal distance (exact, not a greedy\n"
           "nearest-neighbour pass). Equally good assignments are decided by the file\n"
           "order of the reference trees and then of the detected tops, so the same files\n"
           "always give the same pairs.\n"
           "\n"
           "Output: a header line, then one TAB-separated line per maxima file in the given\n"
           "order: file, reference trees, detected tops, matched pairs, omissions,\n"
           "commissions, recall, precision, F-score, mean and RMS horizontal offset and\n"
           "mean CHM height difference (the top's raw canopy height minus the reference\n"
           "height) of the pairs; NA where a value is undefined. With --plots a column\n"
           "\"plot\" follows the file. With --by-height a column \"height class\" follows:\n"
           "\"all\", then one line per class lo..hi (lo <= h < hi) occurring in any\n"
           "file. A pair and an omission belong to the reference tree's class, a\n"
           "commission to the class of its own height.\n"
           "Errors print \"treematch: <message>\" and exit with status 1.\n";
}

namespace {

// A default as the command line shows it (2, 0.15), whatever the regional settings.
std::string defaultText(double value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

}  // namespace

std::string optionsJsonText()
{
    using Json = nlohmann::ordered_json;
    const ScoreOptions defaults;
    const auto option = [](const char* name, const char* type, const char* description) {
        Json o;
        o["name"] = name;
        o["positional"] = name[0] != '-';
        o["description"] = description;
        o["required"] = name[0] != '-';
        o["type"] = type;
        o["values"] = type == std::string("FLAG") ? 0 : 1;
        o["repeated"] = false;
        return o;
    };
    Json reference = option("REFERENCE", "TEXT", "reference trees: a tree list or a GIS file of points");
    Json maxima = option("MAXIMA", "TEXT", "detected tree tops: maxima text files or GIS files of points");
    maxima["repeated"] = true;
    Json distance = option("--max-distance", "FLOAT", "largest horizontal distance of a pair, m");
    distance["default"] = defaultText(defaults.limits.maxDistance);
    distance["range"] = {0, LIMIT_MAXIMUM};
    Json height = option("--max-height-difference", "FLOAT", "largest height difference of a pair, m (default none)");
    height["range"] = {0, LIMIT_MAXIMUM};
    Json classWidth = option("--class-width", "FLOAT", "width of the height classes, m");
    classWidth["default"] = defaultText(defaults.classWidth);
    classWidth["range"] = {CLASS_WIDTH_MINIMUM, CLASS_WIDTH_MAXIMUM};
    Json points = option("--points", "TEXT", "GeoPackage to write with the layers matched, missed and false (one MAXIMA)");
    Json heightField = option("--height-field", "TEXT", "field of the reference trees' heights (default: height)");
    Json plots = option("--plots", "TEXT", "plot polygons where the reference is complete: only trees and tops inside count");
    Json plotName = option("--plot-name", "TEXT", "field of the plots' names (default: plot 1, plot 2, ...)");
    Json j;
    j["name"] = "treematch";
    j["description"] = "treematch: scores maxima text files against reference trees";
    j["options"] = {reference, maxima, distance, height, option("--by-height", "FLAG", "also score each reference height class"),
                    classWidth, points, heightField, plots, plotName};
    return j.dump(2) + "\n";
}

namespace {

double limitValue(const std::string& option, const std::string& text)
{
    auto value = parseDecimal(text);
    if (!value) value = parseDecimal(text, '.');
    if (!value) throw Failure(option + " needs a number in metres, not " + quoteForMessage(text));
    return *value;
}

}  // namespace

int runTreematch(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    try {
        ScoreOptions options;
        bool byHeight = false;
        std::string pointsPath, heightField, plotsPath, plotName;
        std::vector<std::string> files;
        bool optionsEnded = false;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            std::string argument = arguments[i];
            if (optionsEnded || argument.size() < 2 || argument.compare(0, 2, "--") != 0) {
                files.push_back(argument);
                continue;
            }
            if (argument == "--") {
                optionsEnded = true;
                continue;
            }
            std::optional<std::string> attached;
            if (const std::size_t equals = argument.find('='); equals != std::string::npos) {
                attached = argument.substr(equals + 1);
                argument.erase(equals);
            }
            const auto value = [&]() -> std::string {
                if (attached) return *attached;
                if (i + 1 >= arguments.size()) throw Failure(argument + " needs a value");
                return arguments[++i];
            };
            if (argument == "--help" && !attached) {
                out << usageText();
                return 0;
            } else if (argument == "--options-json" && !attached) {
                out << optionsJsonText();
                return 0;
            } else if (argument == "--by-height" && !attached) {
                byHeight = true;
            } else if (argument == "--max-distance") {
                options.limits.maxDistance = limitValue(argument, value());
            } else if (argument == "--max-height-difference") {
                options.limits.maxHeightDifference = limitValue(argument, value());
            } else if (argument == "--class-width") {
                options.classWidth = limitValue(argument, value());
            } else if (argument == "--points") {
                pointsPath = value();
            } else if (argument == "--height-field") {
                heightField = value();
            } else if (argument == "--plots") {
                plotsPath = value();
            } else if (argument == "--plot-name") {
                plotName = value();
            } else {
                throw Failure("unknown option " + quoteForMessage(arguments[i]) + " (see treematch --help)");
            }
        }
        if (files.size() < 2)
            throw Failure("give a reference tree list and at least one maxima file (see treematch --help)");

        if (!pointsPath.empty() && files.size() != 2)
            throw Failure("--points takes the points of one maxima file, not of " + std::to_string(files.size() - 1));

        if (!plotName.empty() && plotsPath.empty()) throw Failure("--plot-name names the plots of --plots, which is not given");

        checkOptions(options);
        const TreeFile reference = readTreeFile(files.front(), TreeRole::Reference, heightField);
        std::vector<TreeFile> detected;
        for (std::size_t f = 1; f < files.size(); ++f) {
            detected.push_back(readTreeFile(files[f], TreeRole::Detected));
            requireSameCoordinateSystem(reference, detected.back());
        }
        // The plots in the reference's coordinate system, else the tops'.
        const std::vector<Plot> plots =
            plotsPath.empty() ? std::vector<Plot>{}
                              : readPlots(plotsPath, reference.coordinateSystem.empty() ? detected.front() : reference, plotName);
        std::vector<Score> scores;
        for (std::size_t f = 0; f < detected.size(); ++f) {
            if (!plots.empty()) {
                for (Score& s : scoreInPlots(reference.trees, detected[f].trees, plots, options, files[f + 1]))
                    scores.push_back(std::move(s));
                continue;
            }
            scores.push_back(scoreTrees(reference.trees, detected[f].trees, options));
            scores.back().file = files[f + 1];
        }
        if (!pointsPath.empty()) {
            std::vector<char> referenceIn, detectedIn;
            const std::vector<MatchedPair> pairs =
                plots.empty() ? matchTrees(reference.trees, detected[0].trees, options.limits)
                              : matchInPlots(reference.trees, detected[0].trees, plots, options.limits, referenceIn, detectedIn);
            writePointLayers(pointsPath, reference, detected[0], pairs, referenceIn, detectedIn);
        }
        out << formatTable(scores, byHeight, options.classWidth, decimalSeparator());
        return 0;
    } catch (const std::exception& e) {
        err << "treematch: " << safeMessage(e.what()) << "\n";
        return 1;
    }
}

}  // namespace forest::match
