#include "crownflood/app.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/failure.h"
#include "core/messages.h"
#include "frame/maxima.h"
#include "crownflood/flooding.h"
#include "core/result_writer.h"

namespace forest::crownflood {

namespace {

constexpr const char* DESCRIPTION = "watershed segmentace";

}  // namespace

void CrownfloodApp::Button5Click() { readMaximaWithDialog(data, fields, host); }

void CrownfloodApp::OTVIRANIMAXIM(const std::string& path)
{
    forest::OTVIRANIMAXIM(data, fields, path);
    host.replaced(Replaced::Maxima);
}

void CrownfloodApp::Button7Click()
{
    // The window's double values narrowed to single, round to nearest.
    const float VYSKOVYLIMIT = static_cast<float>(fields.HminSpin.get());
    const float MALO = static_cast<float>(fields.maloSpin.get());
    const std::string stage = translate("forest", "Watershed");
    // On a raster of infinite heights alone every top would flood only its own
    // cell: a result that looks like crowns and is none.
    if (data.POCETLM > 0 && !data.OBR2.empty() &&
        std::all_of(data.OBR2.begin(), data.OBR2.end(), [](float h) { return std::isinf(h); })) {
        throw RasterValueFailure(translate("forest", "Watershed: the filtered raster holds infinite heights (+inf, -inf) "
                                                     "alone; no crowns can be outlined"));
    }
    host.progress(stage, 0.0);  // a log shows when the flooding started
    std::vector<std::int16_t> labels =
        floodFromTops(data.OBR2, data.NX, data.NY, data.LMLIST.data(), data.POCETLM, VYSKOVYLIMIT, MALO,
                      [&](double fraction) { host.progress(stage, fraction); });
    data.SEGMPOLE = std::move(labels);
    paintLabels(data.SEGMPOLE, data.NX, data.NY, fields.Image1);
    host.replaced(Replaced::Crowns);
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
                          ? translate("forest", "There is no result to save yet: run Watershed first")
                          : format(translate("forest", "The result of the last flooding (%1 cells) does not match the "
                                                       "loaded raster of %2 x %3 cells: run Watershed again"),
                                   {std::to_string(data.SEGMPOLE.size()), std::to_string(data.NX), std::to_string(data.NY)}));
    }
    saveResultWithDialog(host, [this](const std::string& baseName) { UKLADANIVYSLEDKU(baseName); });
}

}  // namespace forest::crownflood
