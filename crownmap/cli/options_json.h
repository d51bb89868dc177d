// The command line as data: every command and option of a CLI11 App with its
// description, default, type, choices and range, for programs that build their
// own forms from it (the QGIS plugin under qgis/); an option the dialog knows
// carries "dialog": its short label, section, order, decimals and picker.
#pragma once

#include <nlohmann/json.hpp>

namespace CLI {
class App;
}  // namespace CLI

namespace forest::crownmap {

// The app, its options and, under "commands", each subcommand the same way.
nlohmann::ordered_json optionsJson(const CLI::App& app);

// Adds --options-json to app: prints optionsJson of the whole app on stdout
// and ends the parse successfully.
void addOptionsJsonFlag(CLI::App& app);

}  // namespace forest::crownmap
