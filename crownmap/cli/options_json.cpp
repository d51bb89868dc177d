#include "crownmap/cli/options_json.h"

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace forest::crownmap {

namespace {

const char* const OPTIONS_JSON = "--options-json";

// A number of a validator's description as JSON: a whole number stays whole.
nlohmann::ordered_json numberOf(const std::string& text)
{
    try {
        std::size_t used = 0;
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
    static const std::regex RANGE(R"(^\S+ in \[(\S+) - (\S+)\]$)");
    static const std::regex FROM(R"(^(-?[0-9.]+)\.\.$)");
    const std::string text = v.get_description();
    std::smatch m;
    if (std::regex_match(text, m, RANGE)) {
        out["range"] = {numberOf(m[1]), numberOf(m[2])};
    } else if (std::regex_match(text, m, FROM)) {
        out["range"] = {numberOf(m[1]), nullptr};
    } else if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
        nlohmann::ordered_json choices = nlohmann::ordered_json::array();
        const std::string list = text.substr(1, text.size() - 2);
        for (std::size_t start = 0;;) {
            const std::size_t bar = list.find(" | ", start);
            choices.push_back(list.substr(start, bar - start));
            if (bar == std::string::npos) break;
            start = bar + 3;
        }
        out["choices"] = choices;
    } else if (text == "NONNEGATIVE" || v.get_name() == "NONNEGATIVE") {
        out["range"] = {0, nullptr};
    } else if (text == "POSITIVE" || v.get_name() == "POSITIVE") {
        out["range"] = {0, nullptr};
        out["range_excludes_low"] = true;
    }
}

// What a dialog (the QGIS plugin's) shows of an option beyond the command line's own words: a
// short label, its section (basic or advanced), the decimals of a number, the kind of picker and
// the parameter a band or field picker reads. The entries of one command are in the dialog's
// order; an option without an entry is shown from its description.
struct DialogEntry {
    std::string_view command;  // "" for the run itself, else the subcommand's name
    std::string_view option;
    std::string_view label;
    bool advanced;
    int decimals;              // of a number; -1 for none
    std::string_view widget;   // "" (by its type), raster, band, folder, vector, field, file, preset, points
    std::string_view parent;   // the option a band or field picker reads
};

constexpr DialogEntry DIALOG[] = {
    {"", "CHM", "Canopy height raster", false, -1, "raster", ""},
    {"", "--band", "Band", false, -1, "band", "CHM"},
    {"", "OUTDIR", "Output folder", false, -1, "folder", ""},
    {"", "--settings", "Detection settings from a tune (tune.json or run.json)", false, -1, "file", ""},
    {"", "--kernel", "Smoothing kernel", false, -1, "", ""},
    {"", "--min-height", "Minimum tree height (m)", false, 2, "", ""},
    {"", "--weights", "Cleanup weight", false, 2, "", ""},
    {"", "--window", "Variable window instead of the cleanup (A,B: radius A * h + B, m)", false, -1, "", ""},
    {"", "--crowns", "Crown methods", false, -1, "", ""},
    {"", "--flood-limit", "Flooding: crown height limit (m)", false, 2, "", ""},
    {"", "--flood-tolerance", "Flooding: growth tolerance (m)", false, 2, "", ""},
    {"", "--stands", "Stands", false, -1, "vector", ""},
    {"", "--stand-layer", "Stand layer", false, -1, "", "--stands"},
    {"", "--stand-id", "Stand id field", false, -1, "field", "--stands"},
    {"", "--grid", "Grid cell side (m, 0: no grid)", false, 2, "", ""},
    {"", "--area", "Area of interest", false, -1, "vector", ""},
    {"", "--dbh-model", "Stem diameter model", false, 3, "preset", ""},
    {"", "--grow-energy-limit", "Growing: energy limit per metre of height", true, 1, "", ""},
    {"", "--grow-max-increase", "Growing: largest energy increase of a step", true, 2, "", ""},
    {"", "--grow-min-height", "Growing: lowest crown edge (m)", true, 1, "", ""},
    {"", "--grow-edge-height", "Growing: weight of the edge height", true, 1, "", ""},
    {"", "--grow-boundary", "Growing: weight of the boundary length", true, 1, "", ""},
    {"", "--grow-roundness", "Growing: weight of the roundness", true, 1, "", ""},
    {"", "--grow-eccentricity", "Growing: weight of the eccentricity", true, 1, "", ""},
    {"", "--grow-pressure-3", "Growing: pressure 3 cells away", true, 1, "", ""},
    {"", "--grow-pressure-2", "Growing: pressure 2 cells away", true, 1, "", ""},
    {"", "--grow-pressure-1", "Growing: pressure next to the crown", true, 1, "", ""},
    {"", "--grow-pressure", "Growing: weight of the neighbours' pressure", true, 1, "", ""},
    {"", "--tile-size", "Tile size (cells)", true, -1, "", ""},
    {"", "--jobs", "Parallel jobs", true, -1, "", ""},
    {"tune", "CHM", "Canopy height raster", false, -1, "raster", ""},
    {"tune", "--band", "Band", false, -1, "band", "CHM"},
    {"tune", "REFERENCE", "Reference trees", false, -1, "points", ""},
    {"tune", "--height-field", "Height field of the reference trees", false, -1, "field", "REFERENCE"},
    {"tune", "--plots", "Field plots", false, -1, "vector", ""},
    {"tune", "--plot-name", "Plot name field", false, -1, "field", "--plots"},
    {"tune", "OUTDIR", "Output folder", false, -1, "folder", ""},
    {"tune", "--max-distance", "Largest distance to a reference tree (m)", false, 2, "", ""},
    {"tune", "--kernels", "Smoothing kernels tried", false, -1, "", ""},
    {"tune", "--min-heights", "Height limits tried (from:to:step, m)", false, -1, "", ""},
    {"tune", "--weights-grid", "Cleanup weight sets tried", true, -1, "", ""},
    {"tune", "--windows-grid", "Variable windows tried (A,B;A,B, radius A * height + B, m)", true, -1, "", ""},
    {"tune", "--folds", "Cross-validation folds (0: automatic)", true, -1, "", ""},
    {"tune", "--jobs", "Parallel jobs", true, -1, "", ""},
};

// The published sets of --dbh-model's coefficients (docs/guide.md, "Stem diameter").
struct Preset {
    std::string_view label, value;
};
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

void addDialog(std::string_view command, const std::string& option, nlohmann::ordered_json& out)
{
    int order = 0;
    for (const DialogEntry& e : DIALOG) {
        if (e.command != command) continue;
        ++order;
        if (e.option != option) continue;
        nlohmann::ordered_json d;
        d["label"] = e.label;
        d["group"] = e.advanced ? "advanced" : "basic";
        d["order"] = order;
        if (e.decimals >= 0) d["decimals"] = e.decimals;
        if (!e.widget.empty()) d["widget"] = e.widget;
        if (!e.parent.empty()) d["parent"] = e.parent;
        if (e.widget == "preset")
            for (const Preset& p : DBH_PRESETS) d["presets"].push_back({{"label", p.label}, {"value", p.value}});
        if (command.empty() && option == "--settings")
            for (const std::string_view s : SETTINGS_SET) d["sets"].push_back(s);
        out["dialog"] = d;
        return;
    }
}

nlohmann::ordered_json optionJson(const CLI::Option& o, std::string_view command)
{
    nlohmann::ordered_json j;
    const bool positional = !o.nonpositional();
    j["name"] = positional               ? o.get_name(true)
                : o.get_lnames().empty() ? "-" + o.get_snames().front()
                                         : "--" + o.get_lnames().front();
    j["positional"] = positional;
    j["description"] = o.get_description();
    j["required"] = o.get_required();
    const bool flag = o.get_expected_max() == 0;
    // The type name is followed by the validators' descriptions, each after a colon.
    std::string type = o.get_type_name();
    type = type.substr(0, type.find(':'));
    j["type"] = flag ? "FLAG" : type;
    if (!o.get_default_str().empty()) j["default"] = o.get_default_str();
    // Values an occurrence takes (3 for --weights 0.1,0.2,0.3), and whether the option may be given again.
    j["values"] = flag ? 0 : o.get_type_size_max();
    if (o.get_delimiter() != '\0') j["delimiter"] = std::string(1, o.get_delimiter());
    j["repeated"] = !flag && o.get_expected_max() > 1;
    // CLI11 2.1 reaches an option's validators only through a non-const
    // option, by index, failing past the last.
    for (int i = 0;; ++i) {
        const CLI::Validator* v = nullptr;
        try {
            v = const_cast<CLI::Option&>(o).get_validator(i);
        } catch (const CLI::OptionNotFound&) {
            break;
        }
        describeValidator(*v, j);
    }
    addDialog(command, j["name"].get<std::string>(), j);
    return j;
}

}  // namespace

nlohmann::ordered_json optionsJson(const CLI::App& app)
{
    nlohmann::ordered_json j;
    // The program's name as called only in its last part.
    j["name"] = app.get_parent() ? app.get_name() : std::filesystem::path(app.get_name()).filename().string();
    j["description"] = app.get_description();
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    for (const CLI::Option* o : app.get_options()) {
        // The help flags and this very flag are no options of a run.
        if (o == app.get_help_ptr() || o == app.get_help_all_ptr() || o == app.get_version_ptr() ||
            o->check_lname(OPTIONS_JSON + 2))
            continue;
        options.push_back(optionJson(*o, app.get_parent() ? std::string_view(app.get_name()) : std::string_view()));
    }
    j["options"] = options;
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        commands.push_back(optionsJson(*sub));
    if (!commands.empty()) j["commands"] = commands;
    return j;
}

void addOptionsJsonFlag(CLI::App& app)
{
    app.add_flag_callback(
        OPTIONS_JSON,
        [&app] {
            const std::string text = optionsJson(app).dump(2) + "\n";
            // Held whole until the program's last flush, so that a failed write
            // is met there with its reason (the disk full), as for --help.
            static char* buffer = nullptr;
            static std::size_t size = 0;
            if (text.size() + 1 > size) {
                char* const larger = new char[text.size() + 1];
                std::fflush(stdout);
                std::setvbuf(stdout, larger, _IOFBF, text.size() + 1);
                delete[] buffer;
                buffer = larger;
                size = text.size() + 1;
            }
            std::fputs(text.c_str(), stdout);
            throw CLI::Success();
        },
        "print every command and option as JSON (for the QGIS plugin) and exit");
}

}  // namespace forest::crownmap
