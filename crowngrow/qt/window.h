// The Qt main window of crowngrow.
#pragma once

#include "frame/qt/frame_window.h"
#include "frame/qt/picture_io.h"
#include "frame/qt/window_host.h"
#include "crowngrow/app.h"

namespace forest::crowngrow {

extern const char* const WINDOW_CAPTION;

// The common frame plus the region-growing controls, bound to the app's fields and
// handlers. The host is the one the app was given.
class CrowngrowWindow : public qtview::FrameWindow {
public:
    CrowngrowWindow(CrowngrowApp& app, qtview::WindowHost& host);
};

// Creates the process-wide data, the application, the main window and the
// hidden help window, and runs the event loop until the main window is closed.
int runWindow(int argc, char** argv);

}  // namespace forest::crowngrow
