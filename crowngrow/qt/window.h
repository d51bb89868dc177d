// The Qt main window of crowngrow.
#pragma once

#include "core/qt/picture_io.h"

namespace forest::crowngrow {

// Creates the application, the main window and the hidden help window, and runs
// the event loop until the main window is closed.
int runWindow(int argc, char** argv);

}  // namespace forest::crowngrow
