#include "crownmap/cli/options_json.h"

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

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

nlohmann::ordered_json optionJson(const CLI::Option& o)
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
        options.push_back(optionJson(*o));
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
