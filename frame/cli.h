// The command line shared by the three programs:
//   PROGRAM                 opens the window
//   PROGRAM --batch FILE    runs the batch of FILE without a window
//   PROGRAM --help          prints a short usage
#pragma once

#include <functional>
#include <string>

#include "frame/host.h"

namespace forest {

struct CommandLine {
    enum class Mode { Window, Batch, Help, Error } mode = Mode::Window;
    std::string batchFile;
    std::string picturePath;  // --picture FILE.png, written at the end of a batch
    std::string error;
};

CommandLine parseCommandLine(int argc, char** argv);
std::string usageText(const std::string& program);

// Runs a batch headless: the control file stands in for the open dialog.
// Prints "Hotovo!" on stdout and returns 0, or prints the failure on stderr and
// returns 1. Progress goes to stderr.
int runHeadlessBatch(const std::string& program, const std::string& controlFile,
                     const std::function<void(Host&)>& batch);

}  // namespace forest
