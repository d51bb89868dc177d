// Saves a picture of each main window, of the help window and of the file
// dialog into the folder given as the only argument. The windows work on a made-up canopy: treespot
// finds and exports its tree tops, the two delineation windows read them and
// paint their crowns, each through its own buttons.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSplitter>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeView>

#include "frame/qt/help_window.h"
#include "frame/qt/raster_view.h"
#include "frame/qt/translations.h"
#include "crownflood/qt/window.h"
#include "crowngrow/qt/window.h"
#include "treespot/qt/window.h"

namespace {

constexpr int SIZE = 400;

// Round crowns of random heights on a low ground, in float32 LE cells.
void writeCanopy(const std::string& path)
{
    std::vector<float> cells(static_cast<std::size_t>(SIZE) * SIZE, 0.5f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> at(0.0f, static_cast<float>(SIZE));
    std::uniform_real_distribution<float> height(12.0f, 30.0f);
    std::uniform_real_distribution<float> radius(4.0f, 9.0f);
    for (int tree = 0; tree < 900; ++tree) {
        const float cx = at(rng), cy = at(rng), h = height(rng), r = radius(rng);
        for (int y = std::max(0, static_cast<int>(cy - r)); y < std::min(SIZE, static_cast<int>(cy + r) + 1); ++y)
            for (int x = std::max(0, static_cast<int>(cx - r)); x < std::min(SIZE, static_cast<int>(cx + r) + 1); ++x) {
                const float d = std::hypot(static_cast<float>(x) - cx, static_cast<float>(y) - cy) / r;
                if (d < 1.0f) {
                    float& cell = cells[static_cast<std::size_t>(y) * SIZE + static_cast<std::size_t>(x)];
                    cell = std::max(cell, h * (1.0f - 0.6f * d * d));
                }
            }
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(cells.data()), static_cast<std::streamsize>(cells.size() * sizeof(float)));
}

// Clicks the named buttons of a fresh window in order (each open or save
// dialog takes the next of the files) and saves the window's picture.
// An 8-bit palette keeps the files small.
void savePicture(QWidget& widget, const QString& path)
{
    widget.grab().toImage().convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither).save(path);
}

// The mouse resting over a point of the view, as the status line reports it.
void hover(forest::qtview::RasterView& view, QPoint at)
{
    QMouseEvent move(QEvent::MouseMove, at, view.viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
}

template <typename App, typename Window>
void shoot(const QDir& folder, const QString& name, bool withHelp, std::initializer_list<const char*> buttons,
           const std::vector<std::string>& files,
           const std::function<void(forest::qtview::FrameWindow&)>& zoomed = {})
{
    forest::qtview::WindowHost host;
    auto app = std::make_unique<App>(host);
    Window window(*app, host);
    window.show();
    std::size_t next = 0;
    host.answerOpen = host.answerSave = [&] { return std::optional<std::string>(files.at(next++)); };
    host.answerReplace = [](const QString&) { return true; };
    host.onMessage = [](const QString& text, bool failure) {
        std::fprintf(stderr, "%s%s\n", failure ? "failure: " : "", text.toLocal8Bit().constData());
    };
    for (const char* button : buttons) {
        qobject_cast<QAbstractButton*>(window.control(button))->click();
        QApplication::processEvents();  // the handler runs
    }

    hover(window.view(), {260, 140});
    QApplication::processEvents();
    savePicture(window, folder.filePath(name + ".png"));
    if (zoomed) {
        // A closer look in an enlarged window.
        window.resize(900, 640);
        zoomed(window);
        QApplication::processEvents();
        savePicture(window, folder.filePath(name + "_zoomed.png"));
        window.resize(700, 536);
    }
    if (!withHelp) return;
    window.Button4Click();
    QApplication::processEvents();
    savePicture(window.helpWindow(), folder.filePath(name + "_help.png"));
}

// Qt's own file dialog as the windows open it where the desktop offers none,
// in the windows' language, on the folder of the made-up files.
void shootFileDialog(const QDir& folder, const QString& madeUp)
{
    QFileDialog dialog(nullptr, QString(), madeUp);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.resize(720, 360);
    dialog.show();
    QApplication::processEvents();
    // The columns as wide as their contents, once the folder has been read.
    auto* files = dialog.findChild<QTreeView*>("treeView");
    for (int wait = 0; wait < 50 && files->model()->rowCount(files->rootIndex()) < 4; ++wait) {
        QThread::msleep(20);
        QApplication::processEvents();
    }
    for (int column = 0; column < files->model()->columnCount(); ++column) files->resizeColumnToContents(column);
    dialog.findChild<QSplitter*>("splitter")->setSizes({130, 590});
    QApplication::processEvents();
    savePicture(dialog, folder.filePath("file_dialog.png"));
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const forest::qtview::WindowLanguage language;
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_screenshots FOLDER\n");
        return 1;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    QTemporaryDir work;
    const std::string canopy = work.filePath("canopy.raw").toStdString();
    const std::string tops = work.filePath("tops.txt").toStdString();
    const std::string crowns = work.filePath("crowns").toStdString();
    writeCanopy(canopy);

    using namespace forest;
    shoot<treespot::TreespotApp, treespot::TreespotWindow>(
        folder, "treespot", true, {"Button1", "Button3", "Button2", "Button5", "Button13", "Button18", "Button14"},
        {canopy, tops});
    shoot<crownflood::CrownfloodApp, crownflood::CrownfloodWindow>(
        folder, "crownflood", false, {"Button1", "Button3", "Button2", "Button5", "Button7", "Button8"},
        {canopy, tops, crowns});
    shoot<crowngrow::CrowngrowApp, crowngrow::CrowngrowWindow>(
        folder, "crowngrow", true, {"Button1", "Button3", "Button2", "Button5", "Button7", "Button8"},
        {canopy, tops, crowns}, [](qtview::FrameWindow& window) {
            qtview::RasterView& view = window.view();
            view.zoomTo(4.0, {0, 0});
            view.horizontalScrollBar()->setValue(4 * 120);
            view.verticalScrollBar()->setValue(4 * 150);
            qobject_cast<QAbstractButton*>(window.findChild<QWidget*>("showOutlines"))->click();
            qobject_cast<QAbstractButton*>(window.findChild<QWidget*>("showTops"))->click();
            hover(view, {300, 200});
        });
    shootFileDialog(folder, work.path());
    return 0;
}
