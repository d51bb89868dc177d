/*
 * Declares the parameters of a run on the command line, writes them to the JSON of the plan file
 * and reads them back. The bounds at the top feed the range checks of addOptions as well as those
 * of optionsFromJson, so a changed bound reaches both ways in. After the parse, givenOptions tells
 * which options were typed, and followHeightLimit derives the crown limits left out; it must run
 * once minHeight is final. Checks on the command line return a message, empty for accepted text,
 * while the JSON side throws Failure.
 */
#include "crownmap/plan/options.h"

#include <algorithm>
#include <charconv>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/failure.h"
#include "core/filters.h"

namespace forest::crownmap {

namespace {

// The position counts: kernelIndex returns it as the index, and the last entry stands for no
// smoothing. A new kernel therefore goes before "none", at the index core/filters.h gives it.
const std::vector<std::string> KERNELS = {"gauss3", "gauss7", "median3", "median5", "median7", "none"};
// "flood,grow" is one value matched whole, so "grow,flood" is refused. Options::flood() and
// growing() compare with these same spellings.
const std::vector<std::string> CROWN_METHODS = {"flood,grow", "flood", "grow", "none"};

// The ranges of the numeric options, for the command line and the plan file.
struct Bounds {
    // Both ends belong to the range.
    double low, high;
};
constexpr Bounds MIN_HEIGHT{0.1, 50.0};
constexpr Bounds WEIGHT{0.0, 1.0};
constexpr Bounds FLOOD_LIMIT{0.1, 50.0};
// The variable window's radius A * height + B, m: up to a radius as large as
// the tree is high, and B up to 30 m; a negative B is a radius that starts
// later (never below a cell).
constexpr Bounds WINDOW_A{0.0, 1.0};
constexpr Bounds WINDOW_B{-10.0, 30.0};
constexpr Bounds FLOOD_TOLERANCE{0.0, 9.0};
constexpr std::int32_t TILE_SIZE_MIN = 64, TILE_SIZE_MAX = 1 << 20;

// The shortest text that reads back as the same double.
std::string textOf(double value)
{
    char text[32];
    // Without a precision to_chars writes the shortest form that round-trips, at most 24
    // characters for a double. It adds no terminating zero, hence the length taken from r.ptr.
    const auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

void requireIn(const std::string& name, double value, double low, double high)
{
    // Negated as a whole so that NaN is refused: both comparisons are false for it, and value <
    // low || value > high would let it pass.
    if (!(value >= low && value <= high))
        throw Failure(name + " is " + textOf(value) + ", not between " + textOf(low) + " and " + textOf(high));
}

void requireOneOf(const char* name, const std::string& value, const std::vector<std::string>& allowed)
{
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end())
        throw Failure(std::string(name) + " is \"" + value + "\", not one of the values the command line takes");
}

// A choice among `values`, listed each once (a value may hold a comma) in the
// help and in the message.
CLI::Validator oneOf(const std::vector<std::string>& values)
{
    std::string list;
    for (const std::string& v : values) list += (list.empty() ? "" : " | ") + v;
    // The validator runs during the parse, after this function has returned, so the lambda holds
    // its own copies of the values and the list.
    return CLI::Validator(
        [values, list](std::string& text) {
            return std::find(values.begin(), values.end(), text) != values.end()
                       ? std::string()
                       : "\"" + text + "\" is not one of " + list;
        },
        "{" + list + "}");
}

// The option of a growth field, one per field of the region-growing analysis
// block, in the order of the window's fields.
std::string growOption(const GrowthField& f) { return std::string("--grow-") + f.name; }

// Initialised before main; finiteNumber reads no other object of namespace scope, so the order of
// initialisation does not matter.
const CLI::Validator FINITE_NUMBER = finiteNumber();

}  // namespace

CLI::Validator finiteNumber()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0.0;
            // Text such as "nan" or "inf" does parse as a double, which is why a successful cast
            // still needs the isfinite test.
            if (CLI::detail::lexical_cast(text, value))
                return std::isfinite(value) ? std::string() : "is " + text + ", not a finite number";
            // "6,5" ends here, since the cast refuses text left over after the number. The values
            // of --weights are already split at their commas and arrive one by one.
            if (text.find(',') != std::string::npos)
                return "takes a number with a decimal point (6.5), not a comma: " + text;
            return "takes a number, not " + text;
        },
        "");
}

namespace {

// The check of an option whose text a parser takes or refuses with a Failure.
// CLI11 names the option itself: a message that starts with `name` loses it.
template <class Parse>
CLI::Validator parsedBy(Parse parse, const std::string& name = {})
{
    // The parser runs for its exception alone and its value is dropped; the option's callback
    // parses the text again to store it. An exception other than Failure passes through.
    return CLI::Validator(
        [parse, name](std::string& text) {
            try {
                parse(text);
                return std::string();
            } catch (const Failure& e) {
                std::string message = e.what();
                // "--window A is 2, not between 0 and 1" becomes "A is 2, not between 0 and 1", as
                // CLI11 puts the option's name in front.
                if (!name.empty() && message.starts_with(name + " ")) message.erase(0, name.size() + 1);
                return message;
            }
        },
        "");
}

}  // namespace

CLI::Validator fileName()
{
    return CLI::Validator(
        [](std::string& text) {
            return text.empty() ? std::string("is empty, not a file name (an unset shell variable?)") : std::string();
        },
        "");
}

int kernelIndex(const std::string& name)
{
    // "gauss3" gives 0 and "median7" 4, while "none", the last entry, gives -1. An unknown name
    // throws, which makePlan uses as its check of the kernel.
    for (std::size_t i = 0; i < KERNELS.size(); ++i)
        if (KERNELS[i] == name) return i + 1 == KERNELS.size() ? -1 : static_cast<int>(i);
    throw Failure("unknown kernel \"" + name + "\"");
}

int kernelHalfWidthOf(const std::string& name)
{
    const int k = kernelIndex(name);
    // Without a kernel no neighbouring cell is read, so the half width is 0, and -1 never reaches
    // kernelHalfWidth as an index.
    return k < 0 ? 0 : kernelHalfWidth(k);
}

const std::vector<std::string>& kernelNames() { return KERNELS; }

CLI::Validator kernelChoice() { return oneOf(KERNELS); }

void requireWeightInRange(const std::string& name, double weight) { requireIn(name, weight, WEIGHT.low, WEIGHT.high); }

void requireWindowInRange(const std::string& name, const VariableWindow& w)
{
    requireIn(name + " A", w.a, WINDOW_A.low, WINDOW_A.high);
    requireIn(name + " B", w.b, WINDOW_B.low, WINDOW_B.high);
}

VariableWindow windowFromText(const std::string& text)
{
    // Returns void but always throws, and the code below relies on that: past a call to it the
    // text is known to be well formed.
    const auto refuse = [&text]() -> void {
        throw Failure("--window takes A,B: the radius A * height + B in metres, two numbers with a decimal point "
                      "(0.07,0.8), not \"" + text + "\"");
    };
    const std::size_t comma = text.find(',');
    // Exactly one comma is wanted: "0.07" has none, and "0,07,0,8", written with decimal commas,
    // has three.
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) refuse();
    const auto number = [&](std::size_t from, std::size_t to) {
        double value = 0.0;
        const auto r = std::from_chars(text.data() + from, text.data() + to, value);
        // from_chars ignores the regional settings and skips no blanks, so "0.07, 0.8" is refused
        // for its space. It may stop early, hence the test that it reached `to`, and it accepts
        // "inf" and "nan", hence isfinite.
        if (from == to || r.ec != std::errc() || r.ptr != text.data() + to || !std::isfinite(value)) refuse();
        return value;
    };
    // For "0.07,0.8" the comma is at 4 and the size is 8: A is read from characters 0 to 3, B from
    // 5 to 7.
    const VariableWindow w{number(0, comma), number(comma + 1, text.size())};
    requireWindowInRange("--window", w);
    return w;
}

std::string windowText(const VariableWindow& w)
{
    const auto shortest = [](double value) {
        char text[32];
        const auto r = std::to_chars(text, text + sizeof text, value);
        return std::string(text, r.ptr);
    };
    // For a window within its ranges, windowFromText reads this text back to the same two doubles.
    return shortest(w.a) + "," + shortest(w.b);
}

// The options write into the fields of `o` and the callbacks keep a reference to it, so `o` must
// outlive the parse. The defaults in the help are the values `o` holds at this call.
void addOptions(CLI::App& app, Options& o)
{
    app.add_option("--kernel", o.kernel, "smoothing kernel, for detection and crowns alike")
        ->check(oneOf(KERNELS))
        ->capture_default_str();
    app.add_option("--min-height", o.minHeight, "height limit of the tree tops, m")
        ->check(FINITE_NUMBER)
        ->check(CLI::Range(MIN_HEIGHT.low, MIN_HEIGHT.high))
        ->capture_default_str();
    // The field is an array of three, so three values are required; the delimiter lets them come
    // as one argument, "0.1,0.2,0.3", and each is checked by itself. The pointer is kept for
    // --window, which excludes this option.
    CLI::Option* weights = app.add_option("--weights", o.weights, "cleanup weights: allometry, slope breaks, semivariance")
        ->delimiter(',')
        ->check(FINITE_NUMBER)
        ->check(CLI::Range(WEIGHT.low, WEIGHT.high))
        ->capture_default_str();
    // The check parses the text before the callback does, so that a Failure turns into a CLI11
    // message naming the option instead of leaving the parse as an exception of another kind.
    app.add_option_function<std::string>(
           "--window", [&o](const std::string& text) { o.window = windowFromText(text); },
           "variable window instead of the cleanup: a top is kept when it is the highest point within A * height + B m "
           "(at least a cell); the weights are then not used")
        ->type_name("A,B")
        ->excludes(weights)
        ->check(parsedBy([](const std::string& text) { windowFromText(text); }, "--window"));
    app.add_option("--crowns", o.crowns, "crown methods")
        ->check(oneOf(CROWN_METHODS))
        ->capture_default_str();
    // No default shown: where not given, the crown limits follow --min-height.
    app.add_option("--flood-limit", o.floodLimit,
                   "flooding: height limit, m (default: half of --min-height, at most 3)")
        ->check(FINITE_NUMBER)
        ->check(CLI::Range(FLOOD_LIMIT.low, FLOOD_LIMIT.high));
    app.add_option("--flood-tolerance", o.floodTolerance, "flooding: growth tolerance, m")
        ->check(FINITE_NUMBER)
        ->check(CLI::Range(FLOOD_TOLERANCE.low, FLOOD_TOLERANCE.high))
        ->capture_default_str();
    // The pointer to member ties each option to its field, so an entry added to GROWTH_FIELDS
    // appears here, in toJson and in optionsFromJson without further code.
    for (const GrowthField& f : GROWTH_FIELDS) {
        CLI::Option* option = app.add_option(growOption(f), o.grow.*(f.member), f.help)
                                  ->check(FINITE_NUMBER)
                                  ->check(CLI::Range(f.minimum, f.maximum));
        // This default moves with --min-height too, so the help describes the rule instead of
        // showing a captured number.
        if (f.member == &GrowthParameters::UMINHEIGHT)
            option->description(std::string(f.help) + " (default: two thirds of --min-height, at most 4)");
        else
            option->capture_default_str();
    }
    app.add_option("--tile-size", o.tileSize, "side of a tile's core, cells")
        ->check(CLI::Range(TILE_SIZE_MIN, TILE_SIZE_MAX))
        ->capture_default_str();
    app.add_option("--band", o.band, "band of the input raster, from 1")->check(countFromOne())->capture_default_str();
    app.add_option_function<std::string>(
           "--dbh-model", [&o](const std::string& text) { o.dbhModel = parseDbhModel(text); },
           "stem diameter of each tree, cm: A * (height m * crown diameter m)^B (no default: see the guide)")
        ->type_name("A,B")
        ->check(parsedBy([](const std::string& text) { parseDbhModel(text); }));
    // Kept so that --stand-layer and --stand-id can require it: they mean nothing without a stand
    // file.
    CLI::Option* stands =
        app.add_option("--stands", o.stands, "stand polygons (any OGR file): a layer stands of per-stand figures")
            ->check(fileName());
    app.add_option("--stand-layer", o.standLayer, "layer of the stand file (default: its first)")->needs(stands);
    app.add_option("--stand-id", o.standId, "field of the stands' ids (default: the feature id)")->needs(stands);
    // std::stod throws on text that holds no number. FINITE_NUMBER comes first and ends the checks
    // with its message, so the two must stay in this order. A typed 0 is refused, since 0 is the
    // field's value for no grid.
    app.add_option("--grid", o.grid, "grid.tif of the stand figures on cells of this side, m (a whole number of cells)")
        ->check(FINITE_NUMBER)
        ->check(CLI::Validator(
            [](std::string& text) {
                return std::stod(text) > 0.0 ? std::string() : "is " + text + ", not a side above 0 m";
            },
            "POSITIVE", "POSITIVE"));
    app.add_option("--area", o.area, "area of interest (OGR polygons): only the trees whose tops lie in it")->check(fileName());
}

namespace {

// The default of a crown limit scaled by the height limit over its default,
// at most the default, to a centimetre.
double followingLimit(double defaultLimit, double minHeight)
{
    // With --min-height 4.5 the factor is 0.75: the flooding limit becomes 2.25 m and the growth
    // limit 3 m. With 12 the factor is held at 1 and the defaults stay. The defaults come from a
    // fresh Options, but the help texts of addOptions spell the figures out and must change with
    // them.
    const double scaled = defaultLimit * std::min(1.0, minHeight / Options{}.minHeight);
    return std::nearbyint(scaled * 100.0) / 100.0;
}

std::string metres(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g m", value);
    return text;
}

}  // namespace

// A height limit of 0.1 m would give 0.05 m, below the range of --flood-limit, and optionsFromJson
// would then refuse the plan; the lower bound stands in.
double floodLimitFor(double minHeight) { return std::max(FLOOD_LIMIT.low, followingLimit(Options{}.floodLimit, minHeight)); }

double growMinHeightFor(double minHeight) { return followingLimit(Options{}.grow.UMINHEIGHT, minHeight); }

GivenOptions givenOptions(const CLI::App& app)
{
    // count() is 0 for an option left at its default, even one with a default shown. get_option
    // throws for an undeclared name, so the app must have gone through addOptions.
    const auto given = [&app](const std::string& name) { return app.get_option(name)->count() > 0; };
    // The values follow the order in which GivenOptions declares its fields; all are bool, so a
    // swap would compile unnoticed.
    return GivenOptions{given("--kernel"), given("--min-height"), given("--weights"), given("--flood-limit"),
                        given(growOption(growthField(&GrowthParameters::UMINHEIGHT))), given("--window")};
}

void followHeightLimit(Options& o, const GivenOptions& given)
{
    // At the default height limit of 6 m this gives back the fields' own 3 m and 4 m. A limit set
    // by other means than the command line is overwritten unless its flag is set.
    if (!given.floodLimit) o.floodLimit = floodLimitFor(o.minHeight);
    if (!given.growMinHeight) o.grow.UMINHEIGHT = growMinHeightFor(o.minHeight);
}

std::vector<std::string> crownLimitWarnings(const Options& o, std::int64_t belowFlood, std::int64_t belowGrow)
{
    std::vector<std::string> warnings;
    const auto warn = [&](const std::string& option, double limit, std::int64_t below) {
        warnings.push_back(option + " " + metres(limit) + " is not below the tops' height limit (--min-height " +
                           metres(o.minHeight) + "): " + std::to_string(below) + " tops lie below it and keep crowns of a cell or a few; "
                           "leave it out to have it follow --min-height");
    };
    // A limit is looked at only when its method runs, and one equal to the height limit already
    // warns.
    if (o.flood() && o.floodLimit >= o.minHeight) warn("--flood-limit", o.floodLimit, belowFlood);
    if (o.growing() && o.grow.UMINHEIGHT >= o.minHeight)
        warn(growOption(growthField(&GrowthParameters::UMINHEIGHT)), o.grow.UMINHEIGHT, belowGrow);
    return warnings;
}

CLI::Validator countFromOne()
{
    return CLI::Validator(
        [](std::string& text) {
            int n = 0;
            // The cast fails for a number too large for an int as well as for text that is none,
            // so both get the same message.
            return CLI::detail::lexical_cast(text, n) && n >= 1 ? std::string()
                                                                : "is " + text + ", not a whole number from 1 up";
        },
        "1..");
}

std::int64_t integerFromJson(const nlohmann::json& value, const std::string& name, std::int64_t low, std::int64_t high)
{
    // The JSON library keeps large positive numbers as unsigned, and one from 2^63 up would turn
    // negative in a signed read. It is compared as unsigned first, which is why high must not be
    // negative. 2048.0 counts as a float and is refused.
    const bool whole = value.is_number_integer() &&
                       (!value.is_number_unsigned() || value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high));
    const std::int64_t n = whole ? value.get<std::int64_t>() : 0;
    if (!whole || n < low || n > high)
        throw Failure(name + " is " + value.dump() + ", not a whole number between " + std::to_string(low) + " and " +
                      std::to_string(high));
    return n;
}

// planKey hashes this text within the plan's, so renaming or reordering a key changes the key of a
// plan even where its values are the same.
nlohmann::ordered_json toJson(const Options& o)
{
    nlohmann::ordered_json j;
    j["kernel"] = o.kernel;
    j["min_height"] = o.minHeight;
    j["weights"] = o.weights;
    // A missing window is written as null, so the key is there either way; two numbers in braces
    // make an array [A, B].
    j["window"] = o.window ? nlohmann::ordered_json{o.window->a, o.window->b} : nlohmann::ordered_json();
    j["crowns"] = o.crowns;
    j["flood_limit"] = o.floodLimit;
    j["flood_tolerance"] = o.floodTolerance;
    nlohmann::ordered_json grow;
    for (const GrowthField& f : GROWTH_FIELDS) grow[f.name] = o.grow.*(f.member);
    j["grow"] = grow;
    j["tile_size"] = o.tileSize;
    j["band"] = o.band;
    j["dbh_model"] = o.dbhModel ? nlohmann::ordered_json{o.dbhModel->a, o.dbhModel->b} : nlohmann::ordered_json();
    j["stands"] = o.stands;
    j["stand_layer"] = o.standLayer;
    j["stand_id"] = o.standId;
    j["grid"] = o.grid;
    j["area"] = o.area;
    return j;
}

Options optionsFromJson(const nlohmann::json& j)
{
    Options o;
    o.kernel = j.at("kernel").get<std::string>();
    o.minHeight = j.at("min_height").get<double>();
    o.weights = j.at("weights").get<std::array<double, 3>>();
    // A missing key and null both mean no window, and likewise for dbh_model below. The other keys
    // must be present: at() throws a JSON exception, which readPlan turns into a Failure.
    if (j.contains("window") && !j.at("window").is_null()) {
        const auto ab = j.at("window").get<std::array<double, 2>>();
        o.window = VariableWindow{ab[0], ab[1]};
        requireWindowInRange("window", *o.window);
    }
    o.crowns = j.at("crowns").get<std::string>();
    o.floodLimit = j.at("flood_limit").get<double>();
    o.floodTolerance = j.at("flood_tolerance").get<double>();
    for (const GrowthField& f : GROWTH_FIELDS) o.grow.*(f.member) = j.at("grow").at(f.name).get<double>();
    // The range is checked here, ahead of the narrowing cast, which could otherwise bring a huge
    // number into range.
    o.tileSize = static_cast<std::int32_t>(integerFromJson(j.at("tile_size"), "tile_size", TILE_SIZE_MIN, TILE_SIZE_MAX));
    o.band = static_cast<int>(integerFromJson(j.at("band"), "band", 1, std::numeric_limits<int>::max()));
    if (j.contains("dbh_model") && !j.at("dbh_model").is_null()) {
        const auto ab = j.at("dbh_model").get<std::array<double, 2>>();
        o.dbhModel = DbhModel{ab[0], ab[1]};
        checkDbhModel(*o.dbhModel);
    }
    o.stands = j.at("stands").get<std::string>();
    o.standLayer = j.at("stand_layer").get<std::string>();
    o.standId = j.at("stand_id").get<std::string>();
    o.grid = j.at("grid").get<double>();
    o.area = j.at("area").get<std::string>();

    requireOneOf("kernel", o.kernel, KERNELS);
    requireIn("min_height", o.minHeight, MIN_HEIGHT.low, MIN_HEIGHT.high);
    for (const double w : o.weights) requireIn("weights", w, WEIGHT.low, WEIGHT.high);
    requireOneOf("crowns", o.crowns, CROWN_METHODS);
    requireIn("flood_limit", o.floodLimit, FLOOD_LIMIT.low, FLOOD_LIMIT.high);
    requireIn("flood_tolerance", o.floodTolerance, FLOOD_TOLERANCE.low, FLOOD_TOLERANCE.high);
    // Unlike --grid, this accepts 0, the value toJson writes for a run without a grid.
    if (!(o.grid >= 0.0 && std::isfinite(o.grid))) throw Failure("grid is " + textOf(o.grid) + ", not a side in metres");
    for (const GrowthField& f : GROWTH_FIELDS)
        requireIn(std::string("grow ") + f.name, o.grow.*(f.member), f.minimum, f.maximum);
    return o;
}

}  // namespace forest::crownmap
