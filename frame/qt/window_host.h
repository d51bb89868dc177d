// What the handlers need of the window (frame/host.h), answered by the Qt main
// window: file dialogs, message boxes, a progress bar and the raster view.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QString>

#include "frame/host.h"

namespace forest::qtview {

class FrameWindow;

// Exists before the window (the program's App takes it at construction); the
// window attaches itself once it is built.
class WindowHost : public Host {
public:
    void attach(FrameWindow* window) { window_ = window; }

    // The open and save dialogs: no type filter, no default extension, no title
    // of their own, no question before replacing a file.
    std::optional<std::string> openFile() override;
    std::optional<std::string> saveFile() override;
    void message(const std::string& text) override;
    // Shows the progress, keeps the windows drawn and throws a Failure when
    // the user has asked the run to stop.
    void progress(const std::string& what, double fraction) override;
    void refreshView() override;

    // The next open dialog is answered with this file (a file dropped on the
    // view).
    void presetOpen(const std::string& path);

    // The window's handler has ended.
    void endOfRun();

    // The error dialog of a failed handler.
    void showFailure(const QString& text);

    // Stand-ins for the dialogs (tests): when set, they answer instead of the
    // user; onMessage receives every message and failure instead of a box.
    std::function<std::optional<std::string>()> answerOpen;
    std::function<std::optional<std::string>()> answerSave;
    std::function<void(const QString& text, bool failure)> onMessage;

private:
    // At most a few repaints a second during long work.
    static bool due(QElapsedTimer& sinceLast);

    FrameWindow* window_ = nullptr;
    QElapsedTimer sinceProgress_;
    QElapsedTimer sinceRefresh_;
    QString context_;  // the batch step in hand
    std::optional<std::string> presetOpen_;
};

}  // namespace forest::qtview
