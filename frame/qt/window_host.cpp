#include "frame/qt/window_host.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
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
    if (window_ && window_->running()) {
        pendingMessages_.push_back(shown);
        return;
    }
    showMessage(shown);
}

void WindowHost::showMessage(const QString& text)
{
    if (onMessage) return onMessage(text, false);
    QMessageBox::information(window_, window_ ? window_->windowTitle() : QString(), text, QMessageBox::Ok);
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
    // inside it, and is shown at once: there is one for each analysis.
    const QString text = QString::fromStdString(what);
    const bool step = fraction < 0.0;
    if (step) {
        context_ = text;
        lastText_.clear();
    } else {
        lastText_ = text;
    }
    lastFraction_ = fraction;
    if (due(sinceProgress_) || step) {
        window_->showProgress(context_, lastText_, fraction);
        keepWindowsDrawn();
    }
    // A cancelled run ends here, as a failed one: the handlers change their
    // data only after the work is done.
    if (window_->cancelRequested()) throw RunCancelled();
}

void WindowHost::endOfRun(bool ok)
{
    context_.clear();
    lastText_.clear();
    lastFraction_ = -1.0;
    sinceProgress_.invalidate();
    sinceRefresh_.invalidate();
    std::vector<QString> messages;
    messages.swap(pendingMessages_);
    std::vector<std::string> written;
    written.swap(written_);
    if (ok && !written.empty() && window_) {
        QStringList names;
        for (const std::string& file : written) names << QFileInfo(QFile::decodeName(file.c_str())).fileName();
        window_->showNote(QCoreApplication::translate("forest", "Saved: %1").arg(names.join(", ")));
    }
    for (const QString& text : messages) showMessage(text);
}

bool WindowHost::mayWrite(const std::vector<std::string>& files)
{
    QStringList existing;
    for (const std::string& file : files) {
        const QString name = QFile::decodeName(file.c_str());
        if (QFileInfo::exists(name)) existing << QFileInfo(name).fileName();
    }
    if (!existing.isEmpty()) {
        const QString question =
            existing.size() == 1
                ? QCoreApplication::translate("forest", "The file %1 already exists. Replace it?").arg(existing.front())
                : QCoreApplication::translate("forest", "The files %1 already exist. Replace them?").arg(existing.join(", "));
        bool replace = false;
        if (answerReplace) {
            replace = answerReplace(question);
        } else {
            const NormalCursor cursor;
            replace = QMessageBox::question(window_, window_ ? window_->windowTitle() : QString(), question,
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
        }
        if (!replace) return false;
    }
    written_ = files;
    return true;
}

void WindowHost::replaced(Replaced what)
{
    if (window_) window_->dataReplaced(what);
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
