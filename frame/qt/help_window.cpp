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
    setFixedSize(316, 360);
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

void HelpWindow::Button4Click()
{
    show();
    raise();
    activateWindow();
}

}  // namespace forest::qtview
