// The Qt main window of crownflood.
#pragma once

#include "frame/qt/frame_window.h"
#include "frame/qt/picture_io.h"
#include "frame/qt/window_host.h"
#include "crownflood/app.h"

namespace forest::crownflood {

extern const char* const WINDOW_CAPTION;

// The common frame plus the flooding controls, bound to the app's fields and
// handlers. The host is the one the app was given.
class CrownfloodWindow : public qtview::FrameWindow {
public:
    CrownfloodWindow(CrownfloodApp& app, qtview::WindowHost& host);
};

// Creates the process-wide data, the application, the main window and the
// hidden help window, and runs the event loop until the main window is closed.
int runWindow(int argc, char** argv);

}  // namespace forest::crownflood
