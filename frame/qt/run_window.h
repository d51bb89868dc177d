// The window of a program: its process-wide data, the application in the
// windows' language (frame/qt/translations.h), the main window with its hidden
// help window, and the event loop until the main window is closed.
#pragma once

#include <memory>

#include <QApplication>

#include "frame/qt/translations.h"
#include "frame/qt/window_host.h"

namespace forest::qtview {

template <typename App, typename Window>
int runMainWindow(int argc, char** argv)
{
    WindowHost host;
    auto app = std::make_unique<App>(host);
    QApplication application(argc, argv);
    const WindowLanguage language;
    Window window(*app, host);
    window.show();
    return application.exec();
}

}  // namespace forest::qtview
