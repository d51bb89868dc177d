#include "treespot/qt/window.h"

#include <QApplication>
#include <QWidget>

namespace forest::treespot {

int runWindow(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.show();
    return application.exec();
}

}  // namespace forest::treespot
