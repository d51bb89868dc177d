// What the handlers need of the window around them: the open and save dialogs,
// a message box, progress of long work and a refresh of the raster view. The Qt
// window implements it; HeadlessHost answers the dialogs from the caller.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/messages.h"

namespace forest {

// What a handler has just replaced, for a window to show it.
enum class Replaced {
    Loaded,    // NX, NY and OBR1 (a load): the rest belongs to the raster before
    Filtered,  // OBR2
    Maxima,    // the maxima list
    Crowns,    // the crowns of a delineation
};

class Host {
public:
    virtual ~Host() = default;
    // The chosen file name, or nullopt when the user cancelled.
    virtual std::optional<std::string> openFile() = 0;
    virtual std::optional<std::string> saveFile() = 0;
    // A message with an OK button ("Hotovo!" at the end of a batch run).
    virtual void message(const std::string& text) = 0;
    // Progress of long work: what is in hand and the finished fraction (0..1,
    // or a negative value when unknown). Does nothing by default.
    virtual void progress(const std::string& /*what*/, double /*fraction*/) {}
    // The picture has changed in the middle of a long run and may be shown.
    virtual void refreshView() {}
    // Data a handler has replaced (a window redraws and recounts).
    virtual void replaced(Replaced /*what*/) {}
    // Files a save button is about to write: a window asks before replacing
    // files that exist (false: write nothing) and confirms them once the
    // handler has ended. Batch runs do not call it: they never ask.
    virtual bool mayWrite(const std::vector<std::string>& /*files*/) { return true; }
};

// The text of a batch's progress: "chm.bin: analysis 3 of 4 (raster 1 of 2)",
// with the raster file's name without its folders.
inline std::string batchStep(const std::string& rasterFile, int raster, int rasters, int analysis, int analyses)
{
    const std::size_t slash = rasterFile.find_last_of('/');
    const std::string name = slash == std::string::npos ? rasterFile : rasterFile.substr(slash + 1);
    return format(translate("forest", "%1: analysis %2 of %3 (raster %4 of %5)"),
                  {name, std::to_string(analysis + 1), std::to_string(analyses), std::to_string(raster + 1),
                   std::to_string(rasters)});
}

// Dialog answers given in advance (tests, the command line). An empty answer
// queue means "cancelled".
class HeadlessHost : public Host {
public:
    std::deque<std::optional<std::string>> openAnswers;
    std::deque<std::optional<std::string>> saveAnswers;
    std::vector<std::string> messages;
    std::function<void(const std::string&, double)> onProgress;

    std::optional<std::string> openFile() override { return next(openAnswers); }
    std::optional<std::string> saveFile() override { return next(saveAnswers); }
    void message(const std::string& text) override { messages.push_back(text); }
    void progress(const std::string& what, double fraction) override
    {
        if (onProgress) onProgress(what, fraction);
    }

private:
    static std::optional<std::string> next(std::deque<std::optional<std::string>>& q)
    {
        if (q.empty()) return std::nullopt;
        auto v = q.front();
        q.pop_front();
        return v;
    }
};

}  // namespace forest
