// crownmap's processes at odds with each other and with the system: one tile
// run several times at once, runs killed at any moment while they replace a
// result set, two runs into one folder, and a work folder whose files are
// not what their names say.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "crownmap/pipeline/merge.h"
#include "crownmap/plan/plan.h"
#include "crownmap/support/result_set.h"
#include "crownmap/pipeline/tile.h"
#include "crownmap/plan/tile_files.h"
#include "crownmap_support.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// The sanitizers reserve more address space than any limit a test can set.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long MEMORY_LIMIT_MB = 0;
#else
constexpr long MEMORY_LIMIT_MB = 2048;
#endif

// A crownmap process started with its output and messages in one file.
class Process {
public:
    // `limitMegabytes` > 0 caps the process's address space.
    Process(const std::vector<std::string>& arguments, const std::string& log, long limitMegabytes = 0)
    {
        // Everything the child needs is made before the fork.
        const std::string program = std::string(FOREST_BIN_DIR) + "/crownmap";
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const rlimit limit{static_cast<rlim_t>(limitMegabytes) << 20, static_cast<rlim_t>(limitMegabytes) << 20};
        pid_ = ::fork();
        if (pid_ != 0) return;
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        if (limitMegabytes > 0) ::setrlimit(RLIMIT_AS, &limit);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process()
    {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    // The exit status, or -1 when killed by a signal.
    int wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The exit status within `seconds`, else -2 after killing it.
    int waitAtMost(double seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                wait();
                return -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Killed with SIGKILL; false when it had ended before.
    bool kill()
    {
        int status = 0;
        const bool running = ::waitpid(pid_, &status, WNOHANG) == 0;
        if (running) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        waited_ = true;
        return running;
    }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
};

// A file's bytes; run.json and meta.json without the times they record,
// which differ from run to run.
std::string contentOf(const fs::path& file)
{
    const std::string bytes = testutil::readBytes(file.string());
    const std::string name = file.filename().string();
    if (name != "run.json" && name != "meta.json") return bytes;
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(bytes, nullptr, false);
    if (j.is_discarded()) return bytes;
    j.erase("seconds");
    return j.dump();
}

// Every entry of a folder (files and folders below it) with its content.
std::map<std::string, std::string> folderContent(const std::string& folder)
{
    std::map<std::string, std::string> content;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        content[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? contentOf(entry.path()) : "/";
    return content;
}

std::string nameList(const std::map<std::string, std::string>& content)
{
    std::string names;
    for (const auto& [name, bytes] : content) names += name + " ";
    return names;
}

// A sample forest of side x side cells in dir/chm.tif, planned in tiles of
// 128 cells.
Plan forestPlan(const TempDir& dir, std::int32_t side, std::uint32_t seed, const std::string& crowns = "flood,grow")
{
    writeGeoTiff(sampleForest(side, seed), dir.file("chm.tif"));
    Options o;
    o.tileSize = 128;
    o.crowns = crowns;
    return makePlan(dir.file("chm.tif"), o);
}

// Three runners of one tile at once, in rounds: one complete copy stays,
// byte for byte that of a runner alone, and every runner exits 0 saying the
// tile is done; the tiles merge. Two runs of one raster into one folder at
// once both succeed and leave one complete set.
TEST(CrownmapSplitRun, ATileRunSeveralTimesAtOnceStaysWhole)
{
    TempDir dir;
    const Plan plan = forestPlan(dir, 200, 6);
    const std::string work = dir.file("work");
    writePlan(plan, work);
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) runTile(plan, i, work);
    const std::string tile = tileFolder(work, 1);
    const std::map<std::string, std::string> alone = folderContent(tile);
    ASSERT_EQ(alone.size(), 10u) << nameList(alone);  // meta.json, tops.bin and four files of each method

    // Folders that runs of the tile left: one of a run killed on this machine,
    // which goes, one of a process still running and one of another machine.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string left = tile + ".partial-" + host + "-";
    const std::vector<std::string> staging = {left + std::to_string(dead) + "-1", left + std::to_string(::getpid()) + "-1",
                                              tile + ".partial-elsewhere-" + std::to_string(dead) + "-1"};

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(tile);
        if (round == 0)
            for (const std::string& folder : staging) fs::create_directories(folder + "/tops.bin");
        std::vector<std::unique_ptr<Process>> runners;
        for (int k = 0; k < 3; ++k)
            runners.push_back(std::make_unique<Process>(std::vector<std::string>{"tile", work, "1"},
                                                        dir.file("runner" + std::to_string(k))));
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(runners[static_cast<std::size_t>(k)]->wait(), 0);
            const std::string said = testutil::readBytes(dir.file("runner" + std::to_string(k)));
            EXPECT_TRUE(said == "crownmap: tile 1 done\n" || said == "crownmap: tile 1 was already complete\n") << said;
        }
        EXPECT_EQ(folderContent(tile), alone);
        EXPECT_FALSE(fs::exists(staging[0]));
        EXPECT_TRUE(fs::exists(staging[1]) && fs::exists(staging[2]));
        Process status({"status", work}, dir.file("status"));
        EXPECT_EQ(status.wait(), 0);
        EXPECT_EQ(testutil::readBytes(dir.file("status")), "\n");
    }
    for (const auto& entry : fs::directory_iterator(work))
        if (entry.path().filename().string().find(".partial") != std::string::npos &&
            std::find(staging.begin(), staging.end(), entry.path().string()) == staging.end())
            ADD_FAILURE() << entry.path();
    mergeTiles(work, dir.file("merged"), {}, nullptr, nullptr);

    // Two runs into one folder at once: the later swap wins, whole.
    std::vector<std::unique_ptr<Process>> runs;
    for (int k = 0; k < 2; ++k)
        runs.push_back(std::make_unique<Process>(
            std::vector<std::string>{dir.file("chm.tif"), dir.file("out"), "--tile-size", "128", "--jobs", "1", "--quiet"},
            dir.file("run" + std::to_string(k))));
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(runs[static_cast<std::size_t>(k)]->wait(), 0);
        EXPECT_EQ(testutil::readBytes(dir.file("run" + std::to_string(k))), "");
    }
    EXPECT_EQ(folderContent(dir.file("out")), folderContent(dir.file("merged")));
}

// Two runs of the same plan, one in this process and one tile by tile in
// processes of their own, give byte-identical work folders: no record holds a
// byte left to chance (the tiles' times apart).
TEST(CrownmapSplitRun, IdenticalRunsGiveIdenticalWorkFolders)
{
    TempDir dir;
    const Plan plan = forestPlan(dir, 200, 5);
    for (const char* work : {"one", "two"}) writePlan(plan, dir.file(work));
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) {
        runTile(plan, i, dir.file("one"));
        EXPECT_EQ(Process({"tile", dir.file("two"), std::to_string(i)}, dir.file("log")).wait(), 0);
    }
    const std::map<std::string, std::string> one = folderContent(dir.file("one"));
    EXPECT_EQ(one.size(), 1u + 4u * 11u) << nameList(one);  // plan.json and the tiles' folders and files
    EXPECT_EQ(one, folderContent(dir.file("two")));
}

// Killed at any moment, a run or a merge leaves in OUTDIR the complete old
// set or the complete new one once the next run has recovered the folder;
// the new set has no crown raster of region growing, so the old one goes.
TEST(CrownmapSplitRun, AResultSetChangesWholeWhereverARunIsKilled)
{
    TempDir dir;
    writeGeoTiff(sampleForest(128, 4), dir.file("chm.tif"));
    const std::vector<std::string> newSettings{"--crowns", "flood", "--min-height", "8", "--tile-size", "64",
                                               "--jobs", "2", "--quiet"};
    const auto runInto = [&](const std::string& out, std::vector<std::string> settings) {
        settings.insert(settings.begin(), {dir.file("chm.tif"), out});
        return std::make_unique<Process>(settings, dir.file("log"));
    };
    ASSERT_EQ(runInto(dir.file("old"), {"--quiet"})->wait(), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(runInto(dir.file("new"), newSettings)->wait(), 0);
    const double runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::map<std::string, std::string> oldSet = folderContent(dir.file("old"));
    const std::map<std::string, std::string> newSet = folderContent(dir.file("new"));
    ASSERT_EQ(nameList(oldSet), "crowns.gpkg crowns_flood.tif crowns_grow.tif run.json ");
    ASSERT_EQ(nameList(newSet), "crowns.gpkg crowns_flood.tif run.json ");

    // The same new set from a split run's merge.
    const std::string work = dir.file("work");
    {
        std::vector<std::string> plan{"plan", dir.file("chm.tif"), work};
        plan.insert(plan.end(), newSettings.begin(), newSettings.end());
        ASSERT_EQ(Process(plan, dir.file("log")).wait(), 0);
        const Plan p = readPlan(work);
        for (std::int32_t i = 0; i < p.tileCount(); ++i) runTile(p, i, work);
    }
    const auto mergeInto = [&](const std::string& out) {
        return std::make_unique<Process>(std::vector<std::string>{"merge", work, out, "--quiet"}, dir.file("log"));
    };

    const std::string out = dir.file("out");
    for (const bool merge : {false, true}) {
        int oldAfterKill = 0, newAfterKill = 0;
        for (int step = 0;; ++step) {
            SCOPED_TRACE((merge ? "merge killed after " : "run killed after ") + std::to_string(step) + " steps");
            fs::remove_all(out);
            fs::copy(dir.file("old"), out);
            auto process = merge ? mergeInto(out) : runInto(out, newSettings);
            std::this_thread::sleep_for(std::chrono::duration<double>(runSeconds * step / 12.0));
            const bool killed = process->kill();
            recoverResultSet(out);  // what the next run does first
            const std::map<std::string, std::string> now = folderContent(out);
            EXPECT_TRUE(now == oldSet || now == newSet) << nameList(now);
            if (!killed) {
                EXPECT_EQ(now, newSet) << "a run that ended";
                break;
            }
            (now == oldSet ? oldAfterKill : newAfterKill) += 1;
            ASSERT_LT(step, 200) << "the run never ends";
        }
        RecordProperty(merge ? "merge_kills_old_new" : "run_kills_old_new",
                       std::to_string(oldAfterKill) + "/" + std::to_string(newAfterKill));
        EXPECT_GT(oldAfterKill, 0);
    }

    // A folder where a result file belongs stops the run before anything is
    // replaced.
    fs::remove_all(out);
    fs::copy(dir.file("old"), out);
    fs::remove(out + "/crowns_grow.tif");
    fs::create_directory(out + "/crowns_grow.tif");
    const std::map<std::string, std::string> blocked = folderContent(out);
    for (const bool merge : {false, true}) {
        auto process = merge ? mergeInto(out) : runInto(out, newSettings);
        EXPECT_EQ(process->wait(), 1);
        EXPECT_NE(testutil::readBytes(dir.file("log")).find("crowns_grow.tif\": is a folder where crownmap writes a file"),
                  std::string::npos)
            << testutil::readBytes(dir.file("log"));
        EXPECT_EQ(folderContent(out), blocked);
    }
}

// The swap stopped after each of its moves (as a kill there would stop it)
// leaves a folder that the next run's recovery makes the complete new set.
TEST(CrownmapSplitRun, ASwapStoppedAfterAnyMoveIsFinishedByTheNextRun)
{
    TempDir dir;
    const std::map<std::string, std::string> oldSet = {{"crowns.gpkg", "old gpkg"},        {"crowns_flood.tif", "old flood"},
                                                        {"crowns_grow.tif", "old grow"},     {"run.json", "old run"},
                                                        {"crowns_flood.tif.aux.xml", "old"}, {"crowns.gpkg.ovr", "old"}};
    const std::map<std::string, std::string> newSet = {
        {"crowns.gpkg", "new gpkg"}, {"crowns_flood.tif", "new flood"}, {"run.json", "new run"}};
    const std::string out = dir.file("out");
    struct Stop {};
    for (int stopAfter = 0;; ++stopAfter) {
        SCOPED_TRACE("stopped after " + std::to_string(stopAfter) + " moves");
        fs::remove_all(out);
        fs::create_directory(out);
        for (const auto& [name, text] : oldSet) testutil::writeText(out + "/" + name, text);
        int moves = 0;
        bool stopped = false;
        {
            StagedFolder staged(out + "/.crownmap");
            for (const auto& [name, text] : newSet) staged.write(name, text);
            try {
                publishResultSet(staged, out, {"crowns.gpkg", "crowns_flood.tif", "run.json"}, [&] {
                    if (moves++ == stopAfter) throw Stop{};
                });
            } catch (const Stop&) {
                stopped = true;
            }
        }
        if (stopped) {
            const std::map<std::string, std::string> left = folderContent(out);
            EXPECT_TRUE(left.count(".crownmap-new")) << nameList(left);
        }
        recoverResultSet(out);
        EXPECT_EQ(folderContent(out), newSet);
        if (!stopped) {
            EXPECT_EQ(moves, 9);  // six old files aside, three new ones in
            break;
        }
    }
}

// plan.json, meta.json and the tiles' records as a FIFO, a folder or a
// device, and plans whose counts a process could not hold: status, tile and
// merge refuse each at once, with the file named, in little memory.
TEST(CrownmapSplitRun, AWorkFolderOfStrangeFilesIsRefusedAtOnce)
{
    TempDir dir;
    const Plan plan = forestPlan(dir, 200, 3, "flood");
    const std::string work = dir.file("work");
    writePlan(plan, work);
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) runTile(plan, i, work);
    fs::copy(work, dir.file("kept"), fs::copy_options::recursive);
    const nlohmann::ordered_json good = nlohmann::ordered_json::parse(testutil::readBytes(work + "/plan.json"));

    const auto fifo = [](const std::string& path) {
        fs::remove_all(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
    };
    const auto folder = [](const std::string& path) {
        fs::remove_all(path);
        fs::create_directory(path);
    };
    const auto device = [](const std::string& path) {
        fs::remove_all(path);
        fs::create_symlink("/dev/zero", path);
    };
    const auto editPlan = [&](const std::function<void(nlohmann::ordered_json&)>& edit) {
        nlohmann::ordered_json j = good;
        edit(j);
        testutil::writeText(work + "/plan.json", j.dump(1));
    };
    const std::string tile = tileFolder(work, 1);
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::vector<std::string> commands;  // of status, tile, merge
        std::string mention;
    };
    const std::vector<Case> cases = {
        {"plan.json a FIFO", [&] { fifo(work + "/plan.json"); }, {"status", "tile", "merge"}, "plan.json\": this is a FIFO"},
        {"plan.json a folder", [&] { folder(work + "/plan.json"); }, {"status", "tile", "merge"}, "plan.json\": this is a folder"},
        {"plan.json a device", [&] { device(work + "/plan.json"); }, {"status", "tile", "merge"}, "plan.json\": this is a device"},
        {"40000 x 40000 tiles",
         [&] {
             editPlan([](auto& j) {
                 const std::int64_t side = j["parameters"]["tile_size"].template get<std::int64_t>();
                 j["size"] = {40000 * side, 40000 * side};
                 j["tiles_x"] = j["tiles_y"] = 40000;
             });
         },
         {"status", "tile", "merge"}, "plan.json\": is not a crownmap plan of this version: it lists"},
        {"tiles_x 2^31-1", [&] { editPlan([](auto& j) { j["tiles_x"] = 2147483647; }); }, {"status", "tile", "merge"},
         "do not follow"},
        {"0 x 0 tiles", [&] { editPlan([](auto& j) { j["tiles_x"] = j["tiles_y"] = 0; }); }, {"status", "tile", "merge"},
         "tiles_x is 0, not a whole number between 1"},
        {"buffer 0", [&] { editPlan([](auto& j) { j["buffer"] = 0; }); }, {"status", "tile", "merge"}, "do not follow"},
        // A damaged tile is no complete tile: status lists it, merge names it,
        // and the tile replaces it.
        {"meta.json a FIFO", [&] { fifo(tile + "/meta.json"); }, {"merge"}, "tiles are not complete: 1"},
        {"the tile's folder a file",
         [&] {
             fs::remove_all(tile);
             testutil::writeText(tile, "x");
         },
         {"tile"}, "tile_000001\": is not a tile's folder but stands where one belongs"},
        {"tops.bin a FIFO", [&] { fifo(tile + "/tops.bin"); }, {"merge"}, "tops.bin\": this is a FIFO"},
        {"flood.bin a device", [&] { device(tile + "/flood.bin"); }, {"merge"}, "flood.bin\": this is a device"},
        {"flood.pieces a FIFO", [&] { fifo(tile + "/flood.pieces"); }, {"merge"}, "flood.pieces\": this is a FIFO"},
        {"flood.labels a folder", [&] { folder(tile + "/flood.labels"); }, {"merge"}, "flood.labels\": this is a folder"},
        {"a tops count of 2^30",
         [&] {
             const std::uint64_t count = std::uint64_t{1} << 30;
             std::fstream(tile + "/tops.bin", std::ios::in | std::ios::out | std::ios::binary)
                 .write(reinterpret_cast<const char*>(&count), sizeof count);
         },
         {"merge"}, "tops.bin\": does not hold the 1073741824 records"},
    };
    for (const Case& c : cases) {
        for (const std::string& command : c.commands) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            fs::remove_all(work);
            fs::copy(dir.file("kept"), work, fs::copy_options::recursive);
            c.damage();
            std::vector<std::string> arguments{command, work};
            if (command == "tile") arguments.push_back("1");
            if (command == "merge") arguments.push_back(dir.file("out"));
            Process process(arguments, dir.file("log"), MEMORY_LIMIT_MB);
            EXPECT_EQ(process.waitAtMost(20.0), 1);
            const std::string said = testutil::readBytes(dir.file("log"));
            EXPECT_NE(said.find(c.mention), std::string::npos) << said;
            EXPECT_FALSE(fs::exists(dir.file("out/crowns.gpkg")));
        }
    }
    // A damaged tile is run again.
    fs::remove_all(work);
    fs::copy(dir.file("kept"), work, fs::copy_options::recursive);
    fifo(tile + "/meta.json");
    Process status({"status", work}, dir.file("log"));
    EXPECT_EQ(status.waitAtMost(20.0), 0);
    EXPECT_EQ(testutil::readBytes(dir.file("log")), "1\n");
    EXPECT_TRUE(runTile(plan, 1, work));
    EXPECT_EQ(folderContent(tile), folderContent(tileFolder(dir.file("kept"), 1)));
}

}  // namespace
}  // namespace forest::crownmap::testing
