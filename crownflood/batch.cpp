// The batch run: a control file of rasters and, per raster, analyses. Every
// value goes through its window field and the handlers read it back, so an
// analysis gives exactly what the same settings give by hand.
//
//   number of rasters R
//   R times:  raster file, width, height, pixel size text, easting text,
//             northing text, maxima file, number of analyses A
//             A times:  kernel index (-1..4), height limit, growth tolerance,
//                       output base name
#include <string>

#include "frame/batch_steps.h"
#include "crownflood/app.h"

namespace forest::crownflood {

void CrownfloodApp::runBatch(const std::string& controlFile)
{
    LineReader control(controlFile);
    const std::int32_t rasterCount = control.readInteger(translate("forest", "number of rasters"));
    for (std::int32_t r = 0; r < rasterCount; ++r) {
        const ControlLine rasterLine = readAndLoadRaster(control, *this);
        const std::string& rasterFile = rasterLine.text;
        fields.psEdit.text = control.readText();
        fields.ltxEdit.text = control.readText();
        fields.ltyEdit.text = control.readText();
        const std::string maximaFile = control.readText();  // read only by the analyses
        const ControlLine maximaLine = lastLine(control, maximaFile);
        const std::int32_t analysisCount = control.readInteger(translate("forest", "number of analyses"));
        for (std::int32_t a = 0; a < analysisCount; ++a) {
            host.progress(batchStep(rasterFile, r, rasterCount, a, analysisCount), -1.0);
            fields.filtrRadio.select(readKernelIndex(control));
            runStepOnRaster(control, rasterLine, [&] { Button3Click(); });
            runStepAt(control, maximaLine, [&] { OTVIRANIMAXIM(maximaFile); });
            fields.HminSpin.set(control.readDecimal(translate("forest", "height limit")));
            fields.maloSpin.set(control.readDecimal(translate("forest", "growth tolerance")));
            runStepOnRaster(control, rasterLine, [&] { Button7Click(); });
            const std::string baseName = readPath(control, translate("forest", "the base name of a result"));
            runStep(control, [&] { UKLADANIVYSLEDKU(baseName); });
        }
    }
}

void CrownfloodApp::davkaBtnClick() { runBatchFromDialog(*this); }

}  // namespace forest::crownflood
