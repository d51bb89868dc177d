#include "frame/qt/program_main.h"
#include "treespot/app.h"
#include "treespot/qt/window.h"

int main(int argc, char** argv)
{
    return forest::runProgram<forest::treespot::TreespotApp>(argc, argv, "treespot", forest::treespot::runWindow);
}
