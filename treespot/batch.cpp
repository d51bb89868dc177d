#include "treespot/batch.h"

#include "frame/batch_steps.h"

namespace forest::treespot {

void runDetectionBatch(TreespotApp& app, const std::string& controlFile)
{
    TreespotFields& fields = app.fields;
    LineReader control(controlFile);

    const std::int32_t rasterCount = control.readInteger(translate("forest", "number of rasters"));
    for (std::int32_t r = 0; r < rasterCount; ++r) {
        const ControlLine rasterLine = readAndLoadRaster(control, app);
        const std::string& rasterFile = rasterLine.text;

        fields.psSpin.set(control.readDecimal(translate("forest", "pixel size")));
        fields.ltxSpin.set(control.readDecimal(translate("forest", "easting of the upper-left corner")));
        fields.ltySpin.set(control.readDecimal(translate("forest", "northing of the upper-left corner")));
        const std::int32_t analysisCount = control.readInteger(translate("forest", "number of analyses"));

        for (std::int32_t a = 0; a < analysisCount; ++a) {
            app.host.progress(batchStep(rasterFile, r, rasterCount, a, analysisCount), -1.0);
            fields.filtrRadio.select(readKernelIndex(control));
            runStepOnRaster(control, rasterLine, [&] { app.Button3Click(); });

            fields.HminSpin.set(control.readDecimal(translate("forest", "height limit")));
            runStep(control, [&] { app.Button5Click(); });

            fields.raloSpin.set(control.readDecimal(translate("forest", "allometry weight")));
            fields.rslbSpin.set(control.readDecimal(translate("forest", "slope-break weight")));
            fields.rsmvSpin.set(control.readDecimal(translate("forest", "semivariance weight")));
            // The cleanup shows the filtered raster, which its heights alone can make fail.
            runStepOnRaster(control, rasterLine, [&] { app.Button13Click(); });

            const std::string outputPath = readPath(control, translate("forest", "the path of a maxima file"));
            runStep(control, [&] {
                app.Button18Click();
                app.UKLADANIMAXIM(outputPath);
            });
        }
    }
}

}  // namespace forest::treespot
