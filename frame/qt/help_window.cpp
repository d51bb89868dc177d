/*
 * Builds a separate top-level window that holds the help text and a button that hides it. The
 * constructor places both for the opening size, and resizeEvent moves them by the growth beyond
 * it, so the numbers in the two must stay in step.
 */
#include "frame/qt/help_window.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>

namespace forest::qtview {

HelpWindow::HelpWindow(Program program, QWidget* mainWindow)
    : QWidget(mainWindow, Qt::Window), memo_(new QPlainTextEdit(this))
{
    setObjectName("TFORM2");
    setWindowTitle("Nápověda");
    // It opens at 316 x 360 and may be enlarged; the text takes the room.
    setMinimumSize(316, 360);
    resize(316, 360);
    // A top-level window does not take over its parent's font by itself.
    if (mainWindow) setFont(mainWindow->font());

    QStringList lines;
    for (const std::string& line : helpText(program)) lines << QString::fromStdString(line);
    memo_->setObjectName("Memo1");
    memo_->setGeometry(8, 8, 300, 300);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo_->setPlainText(lines.join('\n'));

    auto* close = new QPushButton("Zavřít", this);
    close->setObjectName("Button1");
    close->setGeometry(248, 320, 60, 30);
    // Hiding keeps the text, edits included, for the next showing.
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
}

void HelpWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // At 416 x 400 the growth is 100 and 40: the memo becomes 400 x 340 and the button moves to
    // (348, 360).
    const int grownX = width() - 316;
    const int grownY = height() - 360;
    memo_->setGeometry(8, 8, 300 + grownX, 300 + grownY);
    if (auto* close = findChild<QPushButton*>("Button1")) close->move(248 + grownX, 320 + grownY);
}

void HelpWindow::Button4Click()
{
    show();
    raise();
    activateWindow();
}

}  // namespace forest::qtview
