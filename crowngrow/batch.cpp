// The batch run: a control file of rasters and, per raster, analyses. Every
// value goes through its window field and the handlers read it back, so an
// analysis gives exactly what the same settings give by hand.
//
//   number of rasters F
//   F times:  raster file, width, height, pixel size text (result header),
//             pixel size in metres, easting text, northing text, maxima file,
//             number of analyses A
//             A times:  kernel index (-1..4), energy limit coefficient, largest
//                       relative increase, minimum edge height, height weight,
//                       length weight, roundness weight, eccentricity weight,
//                       neighbourhood weight, pressure at distance 3, 2 and 1,
//                       output base name
#include <string>

#include "frame/batch_steps.h"
#include "crowngrow/app.h"

namespace forest::crowngrow {

void CrowngrowApp::runBatch(const std::string& controlFile)
{
    LineReader control(controlFile);
    const std::int32_t rasterCount = control.readInteger(translate("forest", "number of rasters"));
    for (std::int32_t r = 0; r < rasterCount; ++r) {
        const ControlLine rasterLine = readAndLoadRaster(control, *this);
        const std::string& rasterFile = rasterLine.text;
        fields.psEdit.text = control.readText();
        fields.psSpin.set(control.readDecimal(translate("forest", "pixel size in metres")));
        fields.ltxEdit.text = control.readText();
        fields.ltyEdit.text = control.readText();
        const std::string maximaFile = control.readText();
        const ControlLine maximaLine = lastLine(control, maximaFile);
        const std::int32_t analysisCount = control.readInteger(translate("forest", "number of analyses"));
        for (std::int32_t a = 0; a < analysisCount; ++a) {
            host.progress(batchStep(rasterFile, r, rasterCount, a, analysisCount), -1.0);
            fields.filtrRadio.select(readKernelIndex(control));
            runStepOnRaster(control, rasterLine, [&] { Button3Click(); });
            runStepAt(control, maximaLine, [&] { OTVIRANIMAXIM(maximaFile); });
            // In the order of the fields on screen.
            fields.FloatSpinEdit1.set(control.readDecimal(translate("forest", "energy limit coefficient")));
            fields.FloatSpinEdit2.set(control.readDecimal(translate("forest", "largest relative energy increase")));
            fields.FloatSpinEdit3.set(control.readDecimal(translate("forest", "minimum edge height")));
            fields.FloatSpinEdit4.set(control.readDecimal(translate("forest", "height weight")));
            fields.FloatSpinEdit5.set(control.readDecimal(translate("forest", "boundary length weight")));
            fields.FloatSpinEdit6.set(control.readDecimal(translate("forest", "roundness weight")));
            fields.FloatSpinEdit7.set(control.readDecimal(translate("forest", "eccentricity weight")));
            fields.FloatSpinEdit11.set(control.readDecimal(translate("forest", "neighbourhood weight")));
            fields.FloatSpinEdit8.set(control.readDecimal(translate("forest", "pressure at distance 3")));
            fields.FloatSpinEdit9.set(control.readDecimal(translate("forest", "pressure at distance 2")));
            fields.FloatSpinEdit10.set(control.readDecimal(translate("forest", "pressure at distance 1")));
            runStep(control, [&] { Button7Click(); });
            const std::string baseName = readPath(control, translate("forest", "the base name of a result"));
            runStep(control, [&] { UKLADANIVYSLEDKU(baseName); });
        }
    }
}

void CrowngrowApp::davkaBtnClick() { runBatchFromDialog(*this); }

}  // namespace forest::crowngrow
