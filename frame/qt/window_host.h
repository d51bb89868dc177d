// What the handlers need of the window (frame/host.h), answered by the Qt main
// window: file dialogs, message boxes, a progress bar and the raster view.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QString>

#include "frame/host.h"

namespace forest::qtview {

class FrameWindow;

// A run the user stopped ("Přerušit", Esc, closing the window). It is no
// Failure: a batch does not turn it into an error at a line of its control
// file, and the window reports it as information.
class RunCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled by the user"; }
};

// Exists before the window (the program's App takes it at construction); the
// window attaches itself once it is built.
class WindowHost : public Host {
public:
    void attach(FrameWindow* window) { window_ = window; }

    // The open and save dialogs: no type filter, no default extension, no title
    // of their own. The save dialog does not ask about an existing file:
    // mayWrite asks about the files actually written.
    std::optional<std::string> openFile() override;
    std::optional<std::string> saveFile() override;
    // A message during a run waits for its end: it comes once the window
    // takes input again.
    void message(const std::string& text) override;
    // Shows the progress, keeps the windows drawn and throws RunCancelled when
    // the user has asked the run to stop.
    void progress(const std::string& what, double fraction) override;
    void refreshView() override;
    void replaced(Replaced what) override;
    // Asks (Ano/Ne) before files that exist are replaced; the files are noted
    // as saved once the handler has ended well.
    bool mayWrite(const std::vector<std::string>& files) override;

    // The next open dialog is answered with this file (a file dropped on the
    // view).
    void presetOpen(const std::string& path);

    // The window's handler has ended (ok: without a failure): the messages
    // it left are shown now.
    void endOfRun(bool ok);

    // The error dialog of a failed handler.
    void showFailure(const QString& text);
    // An information box (with the window's caption).
    void showMessage(const QString& text);

    // The last progress reported, also when too soon after the one before to
    // be shown then.
    QString progressContext() const { return context_; }
    QString progressText() const { return lastText_; }
    double progressFraction() const { return lastFraction_; }

    // Stand-ins for the dialogs (tests): when set, they answer instead of the
    // user; onMessage receives every message and failure instead of a box.
    std::function<std::optional<std::string>()> answerOpen;
    std::function<std::optional<std::string>()> answerSave;
    std::function<void(const QString& text, bool failure)> onMessage;
    // Answers the question before replacing files (true: replace).
    std::function<bool(const QString& question)> answerReplace;

private:
    // At most a few repaints a second during long work.
    static bool due(QElapsedTimer& sinceLast);

    FrameWindow* window_ = nullptr;
    QElapsedTimer sinceProgress_;
    QElapsedTimer sinceRefresh_;
    QString context_;  // the batch step in hand
    QString lastText_;
    double lastFraction_ = -1.0;
    std::optional<std::string> presetOpen_;
    std::vector<QString> pendingMessages_;
    std::vector<std::string> written_;  // files a save button is writing
};

}  // namespace forest::qtview
