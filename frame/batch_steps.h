// Pieces shared by the three batch runs.
#pragma once

#include <string>

#include "core/failure.h"
#include "core/filters.h"
#include "core/messages.h"
#include "core/textio.h"

namespace forest {

// A file name is the whole line, used as written; an empty line (or the end of
// the file) names no file, and an empty output name would write hidden files
// into the working folder.
inline std::string readPath(LineReader& control, const std::string& what)
{
    std::string path = control.readText();
    if (path.empty()) control.failAtLastLine(format(translate("forest", "%1 is expected"), {what}));
    return path;
}

// The filter kernel of an analysis: 0 to 4, or -1 for none.
inline int readKernelIndex(LineReader& control)
{
    const std::int32_t kernel = control.readInteger(translate("forest", "filter kernel index"));
    if (kernel < -1 || kernel >= KERNEL_COUNT) control.failAtLastLine(translate("forest", "the filter kernel index must be -1 to 4"));
    return kernel;
}

// A line of the control file, kept so that a step started later from its
// value can name it.
struct ControlLine {
    long number = 0;
    std::string text;
};

inline ControlLine lastLine(const LineReader& control, std::string text)
{
    return {control.lineNumber(), std::move(text)};
}

// A step that fails names the control file's line whose value it was started
// from.
template <typename Step>
void runStepAt(const LineReader& control, const ControlLine& line, Step step)
{
    try {
        step();
    } catch (const Failure& failure) {
        throw Failure::atLine(control.path(), line.number, line.text, failure.what());
    }
}

// A step that fails names the control file's line read last, from which the
// step was started.
template <typename Step>
void runStep(LineReader& control, Step step)
{
    try {
        step();
    } catch (const Failure& failure) {
        control.failAtLastLine(failure.what());
    }
}

// A step that fails for the raster's own values names the line of the
// raster's file; any other failure the line read last.
template <typename Step>
void runStepOnRaster(LineReader& control, const ControlLine& rasterLine, Step step)
{
    try {
        step();
    } catch (const RasterValueFailure& failure) {
        throw Failure::atLine(control.path(), rasterLine.number, rasterLine.text, failure.what());
    } catch (const Failure& failure) {
        control.failAtLastLine(failure.what());
    }
}

// The head of a raster block: the raster file, its width into "X", its
// height into "Y", then the raster is loaded with the size the fields hold.
// A raster that cannot be loaded names the path's line. Returns that line
// (its text is the path).
template <typename App>
ControlLine readAndLoadRaster(LineReader& control, App& app)
{
    const std::string rasterFile = readPath(control, translate("forest", "the name of a raster file"));
    const ControlLine pathLine = lastLine(control, rasterFile);
    app.fields.SpinEdit1.set(control.readInteger(translate("forest", "raster width")));
    app.fields.SpinEdit2.set(control.readInteger(translate("forest", "raster height")));
    runStepAt(control, pathLine, [&] { app.OTEVIRANI(rasterFile); });
    return pathLine;
}

// "Dávkové zpracování": the control file from the open dialog, the batch, and
// "Hotovo!" at its end. A cancelled dialog does nothing.
template <typename App>
void runBatchFromDialog(App& app)
{
    const auto controlFile = app.host.openFile();
    if (!controlFile) return;
    app.runBatch(*controlFile);
    app.host.message("Hotovo!");
}

}  // namespace forest
