#include "crowngrow/qt/window.h"

#include <QApplication>
#include <QWidget>

namespace forest::crowngrow {

int runWindow(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.show();
    return application.exec();
}

}  // namespace forest::crowngrow
