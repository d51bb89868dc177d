// The help window TFORM2 ("Nápověda"): the program's help text in an editable
// memo and a button that hides the window again. It opens at 316 x 360 and
// may be enlarged.
#pragma once

#include <QWidget>

#include "frame/frame.h"

class QPlainTextEdit;

namespace forest::qtview {

class HelpWindow : public QWidget {
    Q_OBJECT
public:
    HelpWindow(Program program, QWidget* mainWindow);

    // "Nápověda": shows the window without blocking the main one; when it is
    // already shown it is only brought up.
    void Button4Click();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPlainTextEdit* memo_;
};

}  // namespace forest::qtview
