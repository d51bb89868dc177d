#include "frame/qt/window_host.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QMessageBox>

#include "core/failure.h"
#include "frame/qt/frame_window.h"

namespace forest::qtview {

namespace {

std::optional<std::string> chosen(const QString& name)
{
    if (name.isEmpty()) return std::nullopt;
    return QFile::encodeName(name).toStdString();
}

// A dialog inside a running handler shows the normal cursor, not the busy one.
class NormalCursor {
public:
    NormalCursor() { QApplication::setOverrideCursor(Qt::ArrowCursor); }
    ~NormalCursor() { QApplication::restoreOverrideCursor(); }
    NormalCursor(const NormalCursor&) = delete;
    NormalCursor& operator=(const NormalCursor&) = delete;
};

// Repaints, and takes the user's input of the moment: the running window has
// disabled its controls, so clicks and keys on them are dropped rather than
// kept for after the run; only "Přerušit", Esc and closing act.
void keepWindowsDrawn()
{
    QApplication::processEvents(QEventLoop::AllEvents);
}

// The folder the file dialogs start in: the one last used, also in an
// earlier session. No field value is kept.
QString lastFolder()
{
    return QSettings("forest", QCoreApplication::applicationName()).value("dialogs/lastFolder").toString();
}

void rememberFolder(const QString& file)
{
    if (!file.isEmpty())
        QSettings("forest", QCoreApplication::applicationName()).setValue("dialogs/lastFolder", QFileInfo(file).absolutePath());
}

}  // namespace

void WindowHost::presetOpen(const std::string& path)
{
    presetOpen_ = path;
}

std::optional<std::string> WindowHost::openFile()
{
    if (presetOpen_) {
        std::optional<std::string> path = std::move(presetOpen_);
        presetOpen_.reset();
        return path;
    }
    if (answerOpen) return answerOpen();
    const NormalCursor cursor;
    const QString name = QFileDialog::getOpenFileName(window_, QString(), lastFolder());
    rememberFolder(name);
    return chosen(name);
}

std::optional<std::string> WindowHost::saveFile()
{
    if (answerSave) return answerSave();
    const NormalCursor cursor;
    const QString name = QFileDialog::getSaveFileName(window_, QString(), lastFolder(), QString(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    rememberFolder(name);
    return chosen(name);
}

void WindowHost::message(const std::string& text)
{
    const QString shown = QString::fromStdString(text);
    if (window_) window_->showLastState();
    if (onMessage) return onMessage(shown, false);
    const NormalCursor cursor;
    QMessageBox::information(window_, window_ ? window_->windowTitle() : QString(), shown, QMessageBox::Ok);
}

void WindowHost::showFailure(const QString& text)
{
    if (onMessage) return onMessage(text, true);
    QMessageBox::critical(window_, window_ ? window_->windowTitle() : QString(), text, QMessageBox::Ok);
}

void WindowHost::progress(const std::string& what, double fraction)
{
    if (!window_) return;
    // A batch step (no fraction) stays in front of the progress of the runs
    // inside it.
    QString text = QString::fromStdString(what);
    if (fraction < 0.0) {
        context_ = text;
    } else if (!context_.isEmpty()) {
        text = context_ + " – " + text;
    }
    if (due(sinceProgress_)) {
        window_->showProgress(text, fraction);
        keepWindowsDrawn();
    }
    // A cancelled run ends here, as a failed one: the handlers change their
    // data only after the work is done.
    if (window_->cancelRequested()) throw Failure(QCoreApplication::translate("forest", "cancelled by the user").toStdString());
}

void WindowHost::endOfRun()
{
    context_.clear();
    sinceProgress_.invalidate();
    sinceRefresh_.invalidate();
}

void WindowHost::refreshView()
{
    if (!window_ || !due(sinceRefresh_)) return;
    window_->showPicture();
    keepWindowsDrawn();
}

bool WindowHost::due(QElapsedTimer& sinceLast)
{
    constexpr qint64 REPAINT_INTERVAL_MS = 100;
    if (sinceLast.isValid() && sinceLast.elapsed() < REPAINT_INTERVAL_MS) return false;
    sinceLast.start();
    return true;
}

}  // namespace forest::qtview
