// The main() of each program: the command line of frame/cli.h, a headless
// batch, or the window.
#pragma once

#include <clocale>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "frame/cli.h"
#include "frame/qt/picture_io.h"
#include "frame/qt/translations.h"

namespace forest {

// App: the program's application object (constructed from a Host, with
// runBatch(file) and fields.Image1). runWindow opens the window.
template <typename App>
int runProgram(int argc, char** argv, const std::string& program, int (*runWindow)(int, char**))
{
    std::setlocale(LC_ALL, "");
    if (parseCommandLine(argc, argv).mode == CommandLine::Mode::Window) return runWindow(argc, argv);

    // The command line speaks the user's language too.
    QCoreApplication application(argc, argv);
    const qtview::Translations translations;
    const CommandLine cl = parseCommandLine(argc, argv);
    switch (cl.mode) {
    case CommandLine::Mode::Help:
        std::cout << usageText(program);
        return 0;
    case CommandLine::Mode::Error:
        std::cerr << cl.error << "\n" << usageText(program);
        return 1;
    case CommandLine::Mode::Batch:
        return runHeadlessBatch(program, cl.batchFile, [&](Host& host) {
            App app(host);
            app.runBatch(cl.batchFile);
            if (!cl.picturePath.empty()) qtview::savePicture(app.fields.Image1, cl.picturePath);
        });
    case CommandLine::Mode::Window:
        break;
    }
    return runWindow(argc, argv);
}

}  // namespace forest
