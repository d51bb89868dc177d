// crownmap --options-json: the command line as data, read from the options'
// own declarations, so that an option added to the app appears by itself.
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include "crownmap/plan/options.h"
#include "crownmap/cli/options_json.h"

namespace {

using forest::crownmap::optionsJson;
using Json = nlohmann::ordered_json;

const Json& optionNamed(const Json& command, const std::string& name)
{
    for (const Json& o : command.at("options"))
        if (o.at("name") == name) return o;
    throw std::runtime_error("no option " + name);
}

TEST(OptionsJson, EveryOptionWithItsDefaultRangeAndChoices)
{
    CLI::App app{"tree tops and crowns", "crownmap"};
    forest::crownmap::Options options;
    std::string input;
    bool quiet = false;
    app.add_option("CHM", input, "canopy height raster");
    forest::crownmap::addOptions(app, options);
    app.add_flag("--quiet", quiet, "no progress");
    forest::crownmap::addOptionsJsonFlag(app);
    // An option as another part of the program would declare it, with nothing more.
    double grid = 0.0;
    CLI::App* tune = app.add_subcommand("tune", "settings from field plots");
    tune->add_option("--grid", grid, "cell side, m")->check(CLI::Range(0.5, 1000.0));

    const Json j = optionsJson(app);
    ASSERT_EQ(j.at("options").size(), app.get_options().size() - 2);  // not --help, not --options-json
    const Json& chm = optionNamed(j, "CHM");
    EXPECT_TRUE(chm.at("positional"));
    EXPECT_FALSE(chm.contains("default"));

    const Json& minHeight = optionNamed(j, "--min-height");
    EXPECT_EQ(minHeight.at("default"), "6");
    EXPECT_EQ(minHeight.at("type"), "FLOAT");
    EXPECT_EQ(minHeight.at("range"), Json::parse("[0.1, 50]"));
    EXPECT_EQ(minHeight.at("description"), "height limit of the tree tops, m");
    // What a dialog shows beyond the command line: a short label, a section, the decimals.
    EXPECT_EQ(minHeight.at("dialog").at("label"), "Minimum tree height (m)");
    EXPECT_EQ(minHeight.at("dialog").at("group"), "basic");
    EXPECT_EQ(minHeight.at("dialog").at("decimals"), 2);
    EXPECT_EQ(optionNamed(j, "--grow-pressure").at("dialog").at("group"), "advanced");
    EXPECT_EQ(optionNamed(j, "--band").at("dialog").at("parent"), "CHM");
    EXPECT_EQ(optionNamed(j, "--dbh-model").at("dialog").at("presets")[1].at("value"), "0.694,0.73");

    const Json& weights = optionNamed(j, "--weights");
    EXPECT_EQ(weights.at("values"), 3);
    EXPECT_EQ(weights.at("delimiter"), ",");
    EXPECT_EQ(weights.at("default"), "[0.1,0.2,0.3]");

    EXPECT_EQ(optionNamed(j, "--crowns").at("choices"), Json::parse(R"(["flood,grow", "flood", "grow", "none"])"));
    EXPECT_EQ(optionNamed(j, "--tile-size").at("range"), Json::parse("[64, 1048576]"));
    EXPECT_EQ(optionNamed(j, "--band").at("range"), Json::parse("[1, null]"));
    EXPECT_EQ(optionNamed(j, "--quiet").at("type"), "FLAG");

    ASSERT_EQ(j.at("commands").size(), 1u);
    EXPECT_EQ(j.at("commands")[0].at("name"), "tune");
    EXPECT_EQ(optionNamed(j.at("commands")[0], "--grid").at("range"), Json::parse("[0.5, 1000]"));
    EXPECT_FALSE(optionNamed(j.at("commands")[0], "--grid").contains("dialog"));
}

TEST(OptionsJson, TheChangeOfTwoDatesSharesTheRunsDialogEntriesWithItsOwnRaster)
{
    CLI::App app{"tree tops and crowns", "crownmap"};
    forest::crownmap::Options run, change;
    std::string input, older, settings;
    app.add_option("CHM", input, "canopy height raster");
    forest::crownmap::addOptions(app, run);
    CLI::App* sub = app.add_subcommand("change", "two dates");
    sub->add_option("OLD", older, "canopy height raster of the first date");
    forest::crownmap::addOptions(*sub, change);
    sub->add_option("--settings", settings, "settings file");

    const Json j = optionsJson(app);
    const Json& changes = j.at("commands")[0];
    for (const char* name : {"--kernel", "--min-height", "--grow-pressure", "--dbh-model", "--stand-id"}) {
        SCOPED_TRACE(name);
        Json shared = optionNamed(changes, name).at("dialog");
        Json own = optionNamed(j, name).at("dialog");
        shared.erase("order");
        own.erase("order");
        EXPECT_EQ(shared, own);
    }
    EXPECT_EQ(optionNamed(changes, "OLD").at("dialog").at("widget"), "raster");
    EXPECT_EQ(optionNamed(changes, "--band").at("dialog").at("parent"), "OLD");
    EXPECT_EQ(optionNamed(changes, "--settings").at("dialog").at("sets")[0], "--kernel");
    // The raster first, in the dialog's order.
    EXPECT_LT(optionNamed(changes, "OLD").at("dialog").at("order"), optionNamed(changes, "--kernel").at("dialog").at("order"));
    // The help is written for the dialog's user: the other parameters by their labels, no option names.
    for (const Json* command : {&j, &changes})
        for (const Json& o : command->at("options")) {
            if (!o.contains("dialog")) continue;
            SCOPED_TRACE(o.at("name").get<std::string>());
            const std::string help = o.at("dialog").at("help");
            EXPECT_GT(help.size(), 40u);
            EXPECT_EQ(help.find("--"), std::string::npos);
        }
    EXPECT_NE(optionNamed(j, "--grow-energy-limit").at("dialog").at("help").get<std::string>().find("(UCOJEMOC)"),
              std::string::npos);
}

TEST(OptionsJson, TheFlagPrintsAndEndsTheParse)
{
    CLI::App app{"tree tops and crowns", "crownmap"};
    forest::crownmap::addOptionsJsonFlag(app);
    testing::internal::CaptureStdout();
    EXPECT_THROW(app.parse(std::vector<std::string>{"--options-json"}), CLI::Success);
    const Json printed = Json::parse(testing::internal::GetCapturedStdout());
    EXPECT_EQ(printed.at("name"), "crownmap");
}

}  // namespace
