/*
 * Hands the command line and the window runner to the shared runProgram.
 */
#include "frame/qt/program_main.h"
#include "crowngrow/app.h"
#include "crowngrow/qt/window.h"

int main(int argc, char** argv)
{
    return forest::runProgram<forest::crowngrow::CrowngrowApp>(argc, argv, "crowngrow", forest::crowngrow::runWindow);
}
