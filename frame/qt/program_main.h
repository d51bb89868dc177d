// The main() of each program: the command line of frame/cli.h, a headless
// batch, or the window.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QtGlobal>

#include "core/standard_output.h"
#include "frame/cli.h"
#include "frame/qt/picture_io.h"
#include "frame/qt/translations.h"

namespace forest {

namespace detail {

inline std::string windowProgram;
inline QtMessageHandler qtHandler = nullptr;

// Qt ends a start without a display (no DISPLAY, a display that does not
// answer, no platform plugin) with a fatal message, an abort and advice to
// reinstall. Then the program says what is missing and exits with 1; Qt's
// warnings before it (which name the display) are shown as usual.
inline void windowStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg && QCoreApplication::startingUp()) {
        std::fprintf(stderr,
                     "%s: the window cannot be opened: no display, or no Qt platform plugin for it "
                     "(see above; is DISPLAY set?); a batch runs without a window: %s --batch FILE\n",
                     windowProgram.c_str(), windowProgram.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (qtHandler != nullptr) qtHandler(type, context, message);
}

inline int runWindowOrExplain(const std::string& program, int argc, char** argv, int (*runWindow)(int, char**))
{
    windowProgram = program;
    qtHandler = qInstallMessageHandler(windowStartMessage);
    return runWindow(argc, argv);
}

}  // namespace detail

// App: the program's application object (constructed from a Host, with
// runBatch(file) and fields.Image1). runWindow opens the window.
template <typename App>
int runProgram(int argc, char** argv, const std::string& program, int (*runWindow)(int, char**))
{
    std::setlocale(LC_ALL, "");
    if (parseCommandLine(argc, argv).mode == CommandLine::Mode::Window)
        return detail::runWindowOrExplain(program, argc, argv, runWindow);

    // The command line speaks the user's language too.
    QCoreApplication application(argc, argv);
    const qtview::Translations translations;
    const CommandLine cl = parseCommandLine(argc, argv);
    switch (cl.mode) {
    case CommandLine::Mode::Help:
        std::cout << usageText(program);
        return finishStandardOutput(program, 0);
    case CommandLine::Mode::Error:
        std::cerr << cl.error << "\n" << usageText(program);
        return 1;
    case CommandLine::Mode::Batch:
        return finishStandardOutput(program, runHeadlessBatch(program, cl.batchFile, [&](Host& host) {
                                        App app(host);
                                        app.runBatch(cl.batchFile);
                                        if (!cl.picturePath.empty())
                                            qtview::savePicture(app.fields.Image1, cl.picturePath);
                                    }));
    case CommandLine::Mode::Window:
        break;
    }
    return detail::runWindowOrExplain(program, argc, argv, runWindow);
}

}  // namespace forest
