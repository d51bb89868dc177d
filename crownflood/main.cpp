#include "frame/qt/program_main.h"
#include "crownflood/app.h"
#include "crownflood/qt/window.h"

int main(int argc, char** argv)
{
    return forest::runProgram<forest::crownflood::CrownfloodApp>(argc, argv, "crownflood", forest::crownflood::runWindow);
}
