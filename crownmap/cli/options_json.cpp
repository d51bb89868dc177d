/*
 * Turns a CLI11 app into a JSON description of its options and subcommands, printed by a flag so
 * that a dialog can be built from it. The walk over the app recurses into subcommands; each kept
 * option gives its name, type and value counts, its validators add ranges or choices, and last its
 * dialog texts come from a static table. Command and option name together are the only key into
 * that table, so a renamed option silently loses its dialog entry. The flag's callback builds the
 * text during parsing, so options added after the flag was registered are described too.
 */
#include "crownmap/cli/options_json.h"

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace forest::crownmap {

namespace {

// Kept with its dashes because the flag is registered under this spelling; the search by long name
// in optionsJson skips the first two characters.
const char* const OPTIONS_JSON = "--options-json";

// A number of a validator's description as JSON: a whole number stays whole.
nlohmann::ordered_json numberOf(const std::string& text)
{
    // Both conversions throw on text that does not start with a number, or on a value out of
    // range; the text itself is then returned, so an odd bound reaches the reader as a JSON string
    // instead of ending the program.
    try {
        std::size_t used = 0;
        // stoll stops at the first character that is no digit, so the count of characters used
        // tells whole numbers from others: "20" uses both of its characters and stays the integer
        // 20, while "0.5" uses one of three and is read again as the double 0.5.
        const long long whole = std::stoll(text, &used);
        if (used == text.size()) return whole;
        return std::stod(text);
    } catch (const std::exception&) {
        return text;
    }
}

// Reads the validators' descriptions: CLI::Range's "TYPE in [low - high]", a
// choice "{a | b | c}", "1.." for a count, and CLI11's named ranges.
void describeValidator(const CLI::Validator& v, nlohmann::ordered_json& out)
{
    // The patterns are static because building a std::regex is costly and this function runs once
    // for each validator of each option.
    static const std::regex RANGE(R"(^\S+ in \[(\S+) - (\S+)\]$)");
    static const std::regex FROM(R"(^(-?[0-9.]+)\.\.$)");
    // The forms are tried in turn and the first that fits decides; a description that fits none
    // adds nothing. All validators of one option write into the same object, so a second range
    // would replace the first.
    const std::string text = v.get_description();
    std::smatch m;
    if (std::regex_match(text, m, RANGE)) {
        // Matches with a single word before " in [": "FLOAT in [0 - 1.5]" becomes [0, 1.5], the
        // low bound an integer and the high one a double.
        out["range"] = {numberOf(m[1]), numberOf(m[2])};
    } else if (std::regex_match(text, m, FROM)) {
        // A null upper bound stands for no limit: "1.." becomes [1, null]. A reader has to expect
        // null in the second place.
        out["range"] = {numberOf(m[1]), nullptr};
    } else if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
        // The size test before this keeps "{}" out, so the list between the braces has at least
        // one character and gives at least one choice.
        nlohmann::ordered_json choices = nlohmann::ordered_json::array();
        const std::string list = text.substr(1, text.size() - 2);
        for (std::size_t start = 0;;) {
            const std::size_t bar = list.find(" | ", start);
            // With "a | b | c" the bars are found at 1 and 5, so the starts are 0, 4 and 8. At the
            // last choice find returns npos; npos minus start is still far larger than the rest,
            // and substr cuts it at the end of the text. The end test therefore has to come after
            // the push, or the last choice would be lost.
            choices.push_back(list.substr(start, bar - start));
            if (bar == std::string::npos) break;
            start = bar + 3;
        }
        out["choices"] = choices;
    } else if (text == "NONNEGATIVE" || v.get_name() == "NONNEGATIVE") {
        // The word is looked for in both the description and the validator's name, since a named
        // range may carry it in either. Zero itself is allowed here.
        out["range"] = {0, nullptr};
    } else if (text == "POSITIVE" || v.get_name() == "POSITIVE") {
        out["range"] = {0, nullptr};
        // The pair [0, null] alone would read as zero allowed, as for NONNEGATIVE; this extra key
        // is what tells the two apart.
        out["range_excludes_low"] = true;
    }
}

// What a dialog (the QGIS plugin's) shows of an option beyond the command line's own words: a
// short label, its section (basic or advanced), the decimals of a number, the kind of picker, the
// parameter a band or field picker reads, and the help text of the algorithm's help panel, written
// for the dialog's user (the other parameters by their labels, no option names). The entries of one
// command are in the dialog's order; an option without an entry is shown from its description. An
// entry without a label is the run's entry of the same option (its label, section, decimals, picker
// and help), with its own parent where it names one.
struct DialogEntry {
    // The table fills these fields by position, so a field inserted between them shifts the
    // meaning of every entry; a new one goes at the end with a default, or all entries are changed
    // with it.
    std::string_view command;  // "" for the run itself, else the subcommand's name
    // Spelled exactly as the "name" that optionJson writes: the first long name with its dashes,
    // or the bare name of a positional such as CHM. A short name is never matched when the option
    // has a long one.
    std::string_view option;
    // An empty label is the mark that the entry borrows from the run, so a real entry must have
    // one.
    std::string_view label;
    bool advanced = false;
    // Zero is a real value, a number shown without decimals, which is why the absent case is
    // negative; addDialog writes the key from 0 upwards.
    int decimals = -1;         // of a number; -1 for none
    std::string_view widget;   // "" (by its type), raster, band, folder, vector, field, file, preset, points
    // Written like the option field and meant within the same command: the band picker reads CHM
    // in the run but OLD in change.
    std::string_view parent;   // the option a band or field picker reads
    std::string_view help;
};

// An entry that is the run's entry of the same option.
constexpr DialogEntry sameAsRun(std::string_view command, std::string_view option)
{
    // The empty label sends addDialog to the run's entry, and the empty parent lets that entry's
    // parent through. The entry still takes its own place in the command's order, so a borrowed
    // option can stand elsewhere than in the run.
    return {command, option, "", false, -1, "", "", ""};
}

// The texts shared by the run and the change of two dates.
constexpr std::string_view HELP_BAND = "The band of the raster that holds the canopy heights, counted from 1.";
// SETTINGS_SET hands the dialog the option names on the same subject, so a change to what a
// settings file supplies touches both this text and that list.
constexpr std::string_view HELP_SETTINGS =
    "A tune.json written by \"Choose settings from field plots\", or the run.json of an earlier run: its "
    "smoothing kernel, minimum tree height, cleanup weights and the crown limits of flooding and growing are "
    "used. Those set in this dialog win over the file's, even at their defaults; leave them \"Not set\" to take "
    "the file's.";
// Speaks of tiles, so it fits the run and what borrows from it; tune scores candidates in parallel
// and has its own text.
constexpr std::string_view HELP_JOBS =
    "How many tiles are worked on at once (at most the computer's cores). It changes only the time taken, "
    "never a result.";
// The factor 1.42 is the square root of two rounded up, the diagonal of a square cell of side one:
// cells of 0.5 m ask for at least 0.71 m.
constexpr std::string_view HELP_MAX_DISTANCE_TUNE =
    "A detected top and a reference tree farther apart than this are never a pair. Give at least one cell "
    "diagonal (the cell size times 1.42): a top is a cell centre, so a tree standing near a cell corner can lie "
    "that far from its top, and a smaller distance counts well-found trees as missed. Without field plots, the "
    "plot is the reference trees' outline widened by this distance.";

// Position is meaning here: the place of an entry among those of its own command becomes its
// "order", so moving a line moves the widget. A command and option pair should occur once, since
// the search stops at the first. Every sameAsRun line needs an entry of the run (command "") with
// the same option, or it yields no dialog texts. Defaults and formulas quoted in the help are
// plain text and have to be kept in step by hand with the values they describe.
constexpr DialogEntry DIALOG[] = {
    {"", "CHM", "Canopy height raster", false, -1, "raster", "",
     "The canopy height model: heights above the ground, in any single-band raster GDAL reads (GeoTIFF, VRT, "
     "ENVI, ...), cells of no data left out. Heights in the band's unit (metres, centimetres with a scale, feet) "
     "and cells in the coordinate system's unit are converted to metres. A raster in longitude and latitude is "
     "refused: reproject it first, into its UTM zone."},
    {"", "--band", "Band", false, -1, "band", "CHM", HELP_BAND},
    {"", "OUTDIR", "Output folder", false, -1, "folder", "",
     "The folder the results are written into: crowns.gpkg (the layers tops, the tree list, and crowns_flood, "
     "crowns_grow and, with stands, stands), the crown label rasters crowns_flood.tif and crowns_grow.tif, "
     "grid.tif with a grid, and run.json, the record of the run. A rerun into the same folder replaces the "
     "results as one set; a run that fails leaves the earlier results as they were."},
    {"", "--settings", "Detection settings from a tune (tune.json or run.json)", false, -1, "file", "", HELP_SETTINGS},
    {"", "--kernel", "Smoothing kernel", false, -1, "", "",
     "The smoothing of the canopy heights before the tops are found and the crowns drawn: a Gaussian filter of "
     "3 or 7 cells (gauss3, gauss7), a median of 3, 5 or 7 cells, or none. Smoothing removes tops on branches "
     "but merges small neighbouring crowns: a young stand of small crowns is often found best without it. The "
     "medians flatten tops into plateaus that give no top at all; use them for crowns rather than for the "
     "detection."},
    {"", "--min-height", "Minimum tree height (m)", false, 2, "", "",
     "A tree top is a cell of the smoothed heights at least this high and higher than its eight neighbours "
     "(of a flat top of equal cells, the one nearest its centre). Set it a little below the lowest trees the "
     "inventory counts and above the shrubs and regeneration: on the sample forest 6 m scores best, 2 m adds "
     "shrubs as tops and 10 m misses the smaller trees. It applies to "
     "the smoothed height, so a tree whose raw top just passes it can be missed; always in metres."},
    {"", "--weights", "Cleanup weight", false, 2, "", "",
     "The cleanup removes every lower top nearer to a higher one than the crown diameter expected there: the "
     "sum of three estimates, from the tree's height (allometry), from the breaks of slope around the top and "
     "from the semivariance of the heights, each times its weight. The defaults 0.1, 0.2, 0.3 remove the second "
     "leaders of double-topped trees and lose almost no real tree; 0, 0, 0 keeps every top; twice the defaults "
     "lose half the trees."},
    {"", "--window", "Variable window instead of the cleanup (A, B)", false, -1, "", "",
     "An alternative to the cleanup: a top is kept when no smoothed cell within A × height + B metres of it "
     "(at least one cell) is higher, and of two equal tops within each other's radius the one further left, "
     "then further up, is kept. It does not depend on the cell size. The cleanup weights are then not used. "
     "Leave it empty for the cleanup; 0.07, 0.8 is a common start for conifers."},
    {"", "--crowns", "Crown methods", false, -1, "", "",
     "How each tree's crown is drawn around its top: by flooding (the smoothed heights flooded downhill from "
     "each top, down to the flooding's height limit), by region growing (each crown grown cell by cell, always "
     "the crown smallest for its height, until the growth's energy says stop), both, or none (tops only)."},
    {"", "--flood-limit", "Flooding: crown height limit (m)", false, 2, "", "",
     "A flooded crown takes only cells whose smoothed height is above this (not set: half the minimum tree "
     "height, at most 3 m). Keep it below the minimum tree height: it sets where crowns end, not which trees are "
     "found. Between two dates, a first date's crown cell "
     "whose second date's height is below it is canopy lost."},
    {"", "--flood-tolerance", "Flooding: growth tolerance (m)", false, 2, "", "",
     "A flooded crown may climb to a neighbouring cell only by less than this: a small rise inside a crown is "
     "taken, a neighbour's slope is not."},
    {"", "--stands", "Stands", false, -1, "vector", "",
     "Stand polygons (any polygon layer): a layer stands of figures per stand is added, with its trees, trees "
     "per hectare, mean and top height (the mean of the 100 tallest trees per hectare), highest tree, mean crown "
     "diameter and canopy cover. A cell belongs to a stand when its centre lies inside; a tree to every stand "
     "that holds its top. Stands in another coordinate system are reprojected."},
    {"", "--stand-layer", "Stand layer", false, -1, "", "--stands",
     "The layer of the stand file to read, when it holds several (empty: its first)."},
    {"", "--stand-id", "Stand id field", false, -1, "field", "--stands",
     "The field of the stands whose value labels each stand (empty: the feature id)."},
    {"", "--grid", "Grid cell side (m, 0: no grid)", false, 2, "", "",
     "Writes the stand figures for square cells of this side as a raster of one band per figure, from the "
     "raster's upper left corner; a side that is not a whole number of cells is rounded to one."},
    {"", "--area", "Area of interest", false, -1, "vector", "",
     "Polygons of a parcel: only the trees whose tops lie in it are kept, with their whole crowns, and the stand "
     "and grid figures count only its cells. Tiles without a cell of it are not read."},
    {"", "--dbh-model", "Stem diameter model", false, 3, "preset", "",
     "Estimates each tree's stem diameter at breast height, dbh (cm) = A × (height (m) × crown diameter (m))^B, "
     "and its basal area, from the first crown method's crown. There is no default: a model belongs to a forest "
     "type and a region. The published sets below are Jucker et al. (2017), Global Change Biology 23:177-190; "
     "they are broad averages, and a model fitted to field plots of the same forest is better."},
    {"", "--grow-energy-limit", "Growing: energy limit per metre of height", true, 1, "", "",
     "The growth of a crown stops when its energy passes this many units per metre of the tree's height "
     "(UCOJEMOC)."},
    {"", "--grow-max-increase", "Growing: largest energy increase of a step", true, 2, "", "",
     "The growth of a crown stops when one step raises its energy by more than this share (UMAXZMENA)."},
    {"", "--grow-min-height", "Growing: lowest crown edge (m)", true, 1, "", "",
     "A grown crown takes no cell lower than this (not set: two thirds of the minimum tree height, at most 4 m); "
     "keep it below the minimum tree height (UMINHEIGHT)."},
    {"", "--grow-edge-height", "Growing: weight of the edge height", true, 1, "", "",
     "The weight of the crown's mean edge height in its energy: higher, crowns stop sooner on a high edge "
     "(CVYSKA)."},
    {"", "--grow-boundary", "Growing: weight of the boundary length", true, 1, "", "",
     "The weight of the length of the crown's boundary in its energy: higher, crowns stay compact (CDELKA)."},
    {"", "--grow-roundness", "Growing: weight of the roundness", true, 1, "", "",
     "The weight of the crown's departure from a circle in its energy (CKULAT)."},
    {"", "--grow-eccentricity", "Growing: weight of the eccentricity", true, 1, "", "",
     "The weight of the crown's eccentricity, the top's distance from the crown's centre, in its energy "
     "(CEXCEN)."},
    {"", "--grow-pressure-3", "Growing: pressure 3 cells away", true, 1, "", "",
     "The pressure of another crown's cell 3 cells away from a cell the crown would take (UTLAK1)."},
    {"", "--grow-pressure-2", "Growing: pressure 2 cells away", true, 1, "", "",
     "The pressure of another crown's cell 2 cells away (UTLAK2)."},
    {"", "--grow-pressure-1", "Growing: pressure next to the crown", true, 1, "", "",
     "The pressure of another crown's cell next to a cell the crown would take (UTLAK3)."},
    {"", "--grow-pressure", "Growing: weight of the neighbours' pressure", true, 1, "", "",
     "The weight of the neighbouring crowns' pressure in the energy: higher, crowns keep apart (COKOLI)."},
    {"", "--tile-size", "Tile size (cells)", true, -1, "", "",
     "The raster is worked on in square tiles of this side, each with a buffer around it; left at its default, "
     "the tiles are made smaller where that gives every job work. The results are the same for every tile size."},
    {"", "--jobs", "Parallel jobs", true, -1, "", "", HELP_JOBS},
    {"tune", "CHM", "Canopy height raster", false, -1, "raster", "",
     "The canopy height model of the plots (any single-band raster); only windows around the plots are read."},
    {"tune", "--band", "Band", false, -1, "band", "CHM", HELP_BAND},
    {"tune", "REFERENCE", "Reference trees", false, -1, "points", "",
     "The trees measured in the field plots: points with their heights (a layer of points, or a tree list)."},
    {"tune", "--height-field", "Height field of the reference trees", false, -1, "field", "REFERENCE",
     "The field or column of the reference trees that holds their heights in metres (empty: height)."},
    {"tune", "--plots", "Field plots", false, -1, "vector", "",
     "The polygons in which every tree was measured; trees and tops count where they lie inside one, and each "
     "plot is scored on its own (empty: the reference trees' outline widened by the largest distance)."},
    {"tune", "--plot-name", "Plot name field", false, -1, "field", "--plots",
     "The field of the field plots whose value names each plot in the report (empty: plot 1, plot 2, ...)."},
    {"tune", "OUTDIR", "Output folder", false, -1, "folder", "",
     "The folder of tune.json (the chosen settings, for \"Detection settings\" of \"Tree tops and crowns\"), "
     "and tune.csv (every candidate, best first)."},
    {"tune", "--max-distance", "Largest distance to a reference tree (m)", false, 2, "", "", HELP_MAX_DISTANCE_TUNE},
    {"tune", "--kernels", "Smoothing kernels tried", false, -1, "", "",
     "The smoothing kernels each candidate is tried with (see \"Smoothing kernel\" of \"Tree tops and "
     "crowns\")."},
    {"tune", "--min-heights", "Height limits tried (from:to:step, m)", false, -1, "", "",
     "The minimum tree heights tried, from the first to the second by the third, in metres (1:20:0.5 tries 1, "
     "1.5, ... 20)."},
    {"tune", "--weights-grid", "Cleanup weight sets tried", true, -1, "", "",
     "The cleanup weight sets tried, each as allometry, slope breaks, semivariance, separated by semicolons "
     "(0,0,0;0.1,0.2,0.3)."},
    {"tune", "--windows-grid", "Variable windows tried (A, B; A, B)", true, -1, "", "",
     "Variable windows tried beside the cleanup weight sets, each A, B (radius A × height + B metres), "
     "separated by semicolons."},
    {"tune", "--folds", "Cross-validation folds (0: automatic)", true, -1, "", "",
     "The settings are also chosen on all plots but a fold and scored on the fold left out: the cross-validated "
     "score, what to expect on ground the search did not see. 0: one plot a fold up to 10 plots, else 5 folds; "
     "a single plot is split into its west and east halves."},
    {"tune", "--jobs", "Parallel jobs", true, -1, "", "",
     "How many candidates are scored at once. It changes only the time taken, never the choice."},
    {"change", "OLD", "Canopy height raster, first date", false, -1, "raster", "",
     "The canopy height model of the first date (any single-band raster GDAL reads). Its grid is the grid of "
     "the height change, and the trees are placed in its frame."},
    {"change", "NEW", "Canopy height raster, second date", false, -1, "raster", "",
     "The canopy height model of the second date, in the same coordinate system as the first; its grid may "
     "differ in origin and cell size. The same raster as the first date is run with a warning: nothing changed."},
    {"change", "--band", "Band", false, -1, "band", "OLD", "The band of both rasters that holds the canopy heights, "
     "counted from 1."},
    {"change", "OUTDIR", "Output folder", false, -1, "folder", "",
     "The folder the results are written into: change.gpkg (the layers trees, each tree with its status, "
     "lost_crowns and, with stands, stands), change.tif (the height change and the canopy lost), "
     "change_grid.tif with a grid, run.json, and each date's own results of \"Tree tops and crowns\" in the "
     "folders old and new. A run that fails writes nothing there."},
    {"change", "--max-distance", "Largest distance of a tree's tops (m)", false, 2, "", "",
     "A tree's tops at the two dates farther apart than this are never a pair; the tops are paired one to one, "
     "the most pairs and of those the smallest total distance. Not set: 1.5 m, and at least a cell diagonal of the "
     "coarser raster. Raise it when the dates' georeferences are further apart than it, with the alignment."},
    {"change", "--align", "Align the second date on the first", false, -1, "", "",
     "Estimates the shift between the dates' georeferences from the tall trees (the median of the pairs' "
     "offsets, matched again until the pairs no longer change) and moves the second date back by it before the "
     "final pairing; run.json reports it under alignment. Drone surveys are often a metre apart. A shift only, "
     "no rotation; without it the shift is reported as a hint, with a warning when it is large."},
    {"change", "--lost-share", "Lost: share of the height fallen", false, 2, "", "",
     "A first date's tree without a partner is lost (cut, fallen, or dead and broken) when the second date's "
     "highest cell near its top is lower than its height by more than this share; else it is unmatched."},
    {"change", "--new-rise", "New: rise over the first date (m)", false, 2, "", "",
     "A second date's tree without a partner is new (ingrowth, or a tree released from under another) when the "
     "first date's highest cell near its top was lower than the tree by more than this; else it is unmatched."},
    sameAsRun("change", "--settings"),
    sameAsRun("change", "--kernel"),
    sameAsRun("change", "--min-height"),
    sameAsRun("change", "--weights"),
    sameAsRun("change", "--window"),
    sameAsRun("change", "--crowns"),
    sameAsRun("change", "--flood-limit"),
    sameAsRun("change", "--flood-tolerance"),
    sameAsRun("change", "--stands"),
    sameAsRun("change", "--stand-layer"),
    sameAsRun("change", "--stand-id"),
    {"change", "--grid", "Grid cell side (m, 0: no grid)", false, 2, "", "",
     "Writes the change figures of the stands for square cells of this side into change_grid.tif, one band per "
     "figure, from the first date's upper left corner."},
    sameAsRun("change", "--area"),
    sameAsRun("change", "--dbh-model"),
    sameAsRun("change", "--grow-energy-limit"),
    sameAsRun("change", "--grow-max-increase"),
    sameAsRun("change", "--grow-min-height"),
    sameAsRun("change", "--grow-edge-height"),
    sameAsRun("change", "--grow-boundary"),
    sameAsRun("change", "--grow-roundness"),
    sameAsRun("change", "--grow-eccentricity"),
    sameAsRun("change", "--grow-pressure-3"),
    sameAsRun("change", "--grow-pressure-2"),
    sameAsRun("change", "--grow-pressure-1"),
    sameAsRun("change", "--grow-pressure"),
    sameAsRun("change", "--tile-size"),
    sameAsRun("change", "--jobs"),
};

// The published sets of --dbh-model's coefficients (docs/guide.md, "Stem diameter").
struct Preset {
    // The value holds both coefficients in one string, A before B of the formula in the help of
    // --dbh-model, so that choosing a preset can fill the option in one go.
    std::string_view label, value;
};
// As an example, the first set gives a tree 20 m high with a crown 5 m wide a stem of 0.557 ×
// 100^0.809, about 23 cm.
constexpr Preset DBH_PRESETS[] = {
    {"All forests (global model)", "0.557,0.809"},
    {"Palearctic temperate mixed forests, broadleaves", "0.694,0.73"},
    {"Palearctic temperate mixed forests, conifers", "1.004,0.73"},
    {"Palearctic temperate coniferous forests, conifers", "0.974,0.748"},
    {"Palearctic boreal forests, broadleaves", "0.467,0.839"},
    {"Palearctic boreal forests, conifers", "1.43,0.649"},
    {"Nearctic temperate mixed forests, conifers", "0.861,0.755"},
};

// The options a settings file sets, which the same options given on the command line override.
constexpr std::string_view SETTINGS_SET[] = {"--kernel", "--min-height", "--weights", "--window", "--flood-limit", "--grow-min-height"};

// The run's entry of an option, for an entry of another command without a label of its own.
const DialogEntry* runEntry(std::string_view option)
{
    // A plain scan is enough for a table this short. The pointer returned leads into the static
    // table, so it stays valid for the whole program.
    for (const DialogEntry& e : DIALOG)
        if (e.command.empty() && e.option == option) return &e;
    // Reached when a borrowing entry names an option the run does not have; addDialog then leaves
    // the option without a dialog.
    return nullptr;
}

// Adds the "dialog" object of one option, or nothing at all: without an entry the output stays
// untouched, and the reader has only the description to show.
void addDialog(std::string_view command, const std::string& option, nlohmann::ordered_json& out)
{
    // Counts the command's own entries from 1, those before the match included. In change, OLD is
    // 1, NEW is 2 and --settings is 9, whatever place --settings has in the run.
    int order = 0;
    for (const DialogEntry& own : DIALOG) {
        if (own.command != command) continue;
        ++order;
        if (own.option != option) continue;
        // From here on there are two entries: own decides the order and may name a parent, while e
        // supplies the texts, the section, the decimals and the picker. For an entry with a label
        // both are the same.
        const DialogEntry* borrowed = own.label.empty() ? runEntry(own.option) : &own;
        if (borrowed == nullptr) return;
        const DialogEntry& e = *borrowed;
        nlohmann::ordered_json d;
        d["label"] = e.label;
        d["group"] = e.advanced ? "advanced" : "basic";
        d["order"] = order;
        if (e.decimals >= 0) d["decimals"] = e.decimals;
        if (!e.widget.empty()) d["widget"] = e.widget;
        // The own parent wins. With none, the run's is used: --stand-layer in change still reads
        // --stands, an option that change has under the same name.
        const std::string_view parent = own.parent.empty() ? e.parent : own.parent;
        if (!parent.empty()) d["parent"] = parent;
        if (!e.help.empty()) d["help"] = e.help;
        // The test is on the resolved entry, so the borrowed --dbh-model of change gets the
        // presets as well. The first push_back turns the missing key into an array, and each pair
        // of braced pairs becomes an object with label and value.
        if (e.widget == "preset")
            for (const Preset& p : DBH_PRESETS) d["presets"].push_back({{"label", p.label}, {"value", p.value}});
        // Tested by option name, as no picker type marks it out; the change command's borrowed
        // entry passes here too.
        if (option == "--settings")
            for (const std::string_view s : SETTINGS_SET) d["sets"].push_back(s);
        // Stored last, when the object is complete. The return keeps a second entry of the same
        // pair from replacing it.
        out["dialog"] = d;
        return;
    }
}

// Describes one option; command is empty for the top-level app and otherwise the subcommand's
// name, and serves only to find the dialog entry. Keys keep the order in which they are written
// here, since the JSON type is the ordered one.
nlohmann::ordered_json optionJson(const CLI::Option& o, std::string_view command)
{
    nlohmann::ordered_json j;
    // An option that has both a positional name and dashed names counts as dashed, and is then
    // described by its dashed name.
    const bool positional = !o.nonpositional();
    // The long name goes before the short one: "-b,--band" gives "--band". In the last two
    // branches front() has an element, because an option that is not positional has at least one
    // dashed name.
    j["name"] = positional               ? o.get_name(true)
                : o.get_lnames().empty() ? "-" + o.get_snames().front()
                                         : "--" + o.get_lnames().front();
    j["positional"] = positional;
    j["description"] = o.get_description();
    j["required"] = o.get_required();
    // CLI11 gives a plain flag an expected count of zero, which sets it apart from options that
    // take values; type, values and repeated all depend on this.
    const bool flag = o.get_expected_max() == 0;
    // The type name is followed by the validators' descriptions, each after a colon.
    std::string type = o.get_type_name();
    // "FLOAT:FLOAT in [0 - 1]" is cut to "FLOAT". Without a colon find returns npos and the whole
    // name stays. The part cut off is not lost, as the validators are read one by one further
    // down.
    type = type.substr(0, type.find(':'));
    j["type"] = flag ? "FLAG" : type;
    // The default stays the text CLI11 holds, also for numbers; an option without one has no such
    // key.
    if (!o.get_default_str().empty()) j["default"] = o.get_default_str();
    // Values an occurrence takes (3 for --weights 0.1,0.2,0.3), and whether the option may be given again.
    j["values"] = flag ? 0 : o.get_type_size_max();
    // A null character means no delimiter. It is made a string because the JSON library would
    // write a bare char as its number.
    if (o.get_delimiter() != '\0') j["delimiter"] = std::string(1, o.get_delimiter());
    j["repeated"] = !flag && o.get_expected_max() > 1;
    // CLI11 2.1 reaches an option's validators only through a non-const
    // option, by index, failing past the last.
    for (int i = 0;; ++i) {
        // The exception is the normal end of this loop, also for an option without validators,
        // which leaves it at index 0. The cast only opens the accessor; nothing is changed through
        // it.
        const CLI::Validator* v = nullptr;
        try {
            v = const_cast<CLI::Option&>(o).get_validator(i);
        } catch (const CLI::OptionNotFound&) {
            break;
        }
        describeValidator(*v, j);
    }
    // The name is copied out before the call, because the object it lives in grows inside
    // addDialog and may move its elements.
    addDialog(command, j["name"].get<std::string>(), j);
    return j;
}

}  // namespace

// Describes one app and, by recursion, everything below it, so the nesting of the JSON follows
// that of the commands. It only reads the app and may be called before parsing has finished.
nlohmann::ordered_json optionsJson(const CLI::App& app)
{
    nlohmann::ordered_json j;
    // The program's name as called only in its last part.
    j["name"] = app.get_parent() ? app.get_name() : std::filesystem::path(app.get_name()).filename().string();
    j["description"] = app.get_description();
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    // The pointers for help and version are null where an app has no such flag, and then match no
    // option. The JSON flag is found by its long name instead, as no pointer to it is kept.
    for (const CLI::Option* o : app.get_options()) {
        // The help flags and this very flag are no options of a run.
        if (o == app.get_help_ptr() || o == app.get_help_all_ptr() || o == app.get_version_ptr() ||
            o->check_lname(OPTIONS_JSON + 2))
            continue;
        // The table knows the run as the empty command, so the top-level app must not pass its own
        // name here; a subcommand passes the name under which its entries stand in the table.
        options.push_back(optionJson(*o, app.get_parent() ? std::string_view(app.get_name()) : std::string_view()));
    }
    j["options"] = options;
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    // The filter that accepts everything is needed: without an argument CLI11 returns only the
    // subcommands met in the parse, which would leave tune or change out unless they were typed.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        commands.push_back(optionsJson(*sub));
    // An app without subcommands has no such key, rather than an empty array, so readers test for
    // its presence.
    if (!commands.empty()) j["commands"] = commands;
    return j;
}

// The callback keeps a reference to the app, which therefore has to live until parsing is over.
// Only the app given here gets the flag, yet its output covers the subcommands as well.
void addOptionsJsonFlag(CLI::App& app)
{
    app.add_flag_callback(
        OPTIONS_JSON,
        [&app] {
            const std::string text = optionsJson(app).dump(2) + "\n";
            // Held whole until the program's last flush, so that a failed write
            // is met there with its reason (the disk full), as for --help.
            static char* buffer = nullptr;
            // Both are static because stdout goes on using the buffer after the callback has
            // returned; a local one would be gone before the last flush. The size remembers what
            // the stream already has, so a later text that fits reuses it.
            static std::size_t size = 0;
            // One byte more than the text, so that writing it does not fill the buffer and start a
            // write early.
            if (text.size() + 1 > size) {
                char* const larger = new char[text.size() + 1];
                // Output already waiting has to leave the old buffer before the stream is given
                // another.
                std::fflush(stdout);
                std::setvbuf(stdout, larger, _IOFBF, text.size() + 1);
                // The old buffer is released only after the stream has been handed the larger one;
                // in the other order stdout would for a moment point to freed memory. On the first
                // call it is null and the delete does nothing.
                delete[] buffer;
                buffer = larger;
                size = text.size() + 1;
            }
            std::fputs(text.c_str(), stdout);
            // CLI::Success is a parse error with exit code 0: it leaves the parser at once, so no
            // run begins, and the code that catches parse errors can end the program as
            // successful.
            throw CLI::Success();
        },
        "print every command and option as JSON (for the QGIS plugin) and exit");
}

}  // namespace forest::crownmap
