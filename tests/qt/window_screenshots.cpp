// Saves a picture of each main window (and of the help window) into the folder
// given as the only argument.
#include <clocale>
#include <memory>

#include <QApplication>
#include <QDir>

#include "core/qt/help_window.h"
#include "crownflood/qt/window.h"
#include "crowngrow/qt/window.h"
#include "treespot/qt/window.h"

namespace {

template <typename App, typename Window>
void savePictures(const QDir& folder, const QString& name, bool withHelp)
{
    forest::qtview::WindowHost host;
    auto app = std::make_unique<App>(host);
    Window window(*app, host);
    window.show();
    QApplication::processEvents();
    window.grab().save(folder.filePath(name + ".png"));
    if (withHelp) {
        window.Button4Click();
        QApplication::processEvents();
        window.helpWindow().grab().save(folder.filePath(name + "_help.png"));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    std::setlocale(LC_ALL, "");
    if (argc != 2) return 1;
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    using namespace forest;
    savePictures<treespot::TreespotApp, treespot::TreespotWindow>(folder, "treespot", true);
    savePictures<crownflood::CrownfloodApp, crownflood::CrownfloodWindow>(folder, "crownflood", false);
    savePictures<crowngrow::CrowngrowApp, crowngrow::CrowngrowWindow>(folder, "crowngrow", true);
    return 0;
}
