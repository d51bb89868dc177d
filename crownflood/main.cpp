#include <clocale>
#include <iostream>

#include "core/cli.h"
#include "crownflood/app.h"
#include "crownflood/qt/window.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    const forest::CommandLine cl = forest::parseCommandLine(argc, argv);
    switch (cl.mode) {
    case forest::CommandLine::Mode::Help:
        std::cout << forest::usageText("crownflood");
        return 0;
    case forest::CommandLine::Mode::Error:
        std::cerr << cl.error << "\n" << forest::usageText("crownflood");
        return 1;
    case forest::CommandLine::Mode::Batch:
        return forest::runHeadlessBatch("crownflood", cl.batchFile, [&](forest::Host& host) {
            forest::crownflood::CrownfloodApp app(host);
            app.runBatch(cl.batchFile);
            if (!cl.picturePath.empty()) forest::qtview::savePicture(app.fields.Image1, cl.picturePath);
        });
    case forest::CommandLine::Mode::Window:
        break;
    }
    return forest::crownflood::runWindow(argc, argv);
}
