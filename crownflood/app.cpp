#include "crownflood/app.h"

#include <utility>

#include "core/failure.h"
#include "core/maxima.h"
#include "crownflood/flooding.h"
#include "core/result_writer.h"

namespace forest::crownflood {

namespace {

constexpr const char* DESCRIPTION = "watershed segmentace";

}  // namespace

void CrownfloodApp::Button5Click() { readMaximaWithDialog(data, fields, host); }

void CrownfloodApp::OTVIRANIMAXIM(const std::string& path) { forest::OTVIRANIMAXIM(data, fields, path); }

void CrownfloodApp::Button7Click()
{
    // The window's double values narrowed to single, round to nearest.
    const float VYSKOVYLIMIT = static_cast<float>(fields.HminSpin.get());
    const float MALO = static_cast<float>(fields.maloSpin.get());
    host.progress("Watershed", 0.0);  // a log shows when the flooding started
    std::vector<std::int16_t> labels =
        floodFromTops(data.OBR2, data.NX, data.NY, data.LMLIST.data(), data.POCETLM, VYSKOVYLIMIT, MALO,
                      [this](double fraction) { host.progress("Watershed", fraction); });
    data.SEGMPOLE = std::move(labels);
    paintLabels(data.SEGMPOLE, data.NX, data.NY, fields.Image1);
    host.refreshView();
}

void CrownfloodApp::UKLADANIVYSLEDKU(const std::string& baseName)
{
    forest::UKLADANIVYSLEDKU(baseName, data.SEGMPOLE, data.NX, data.NY,
                             ResultHeaderTexts{DESCRIPTION, fields.psEdit.text, fields.ltxEdit.text, fields.ltyEdit.text});
}

void CrownfloodApp::Button8Click()
{
    // Nothing to save is said before the dialog asks for a name.
    if (data.SEGMPOLE.empty() || data.SEGMPOLE.size() != data.cellCount()) {
        throw Failure(data.SEGMPOLE.empty()
                          ? std::string("There is no result to save yet: run Watershed first")
                          : "The result of the last flooding (" + std::to_string(data.SEGMPOLE.size()) +
                                " cells) does not match the loaded raster of " + std::to_string(data.NX) + " x " +
                                std::to_string(data.NY) + " cells: run Watershed again");
    }
    const auto baseName = host.saveFile();
    if (!baseName) return;
    UKLADANIVYSLEDKU(*baseName);
}

}  // namespace forest::crownflood
