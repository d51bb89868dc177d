/*
 * Joins the window's buttons to the region-growing engine and the result writer. A run checks the
 * filtered raster and the tree tops, reads the parameters from the fields, plants and grows the
 * crowns in a RegionGrowing object, and only then moves the result into the shared data. Saving
 * turns the occupancy marks of the last run into 16-bit labels. So the raster must be filtered and
 * the tops read before a run, and the run must match the loaded raster before a save.
 */
#include "crowngrow/app.h"

#include <string>
#include <utility>

#include "core/failure.h"
#include "core/messages.h"
#include "frame/maxima.h"
#include "core/growth.h"
#include "core/result_writer.h"

namespace forest::crowngrow {

namespace {

const char* const DESCRIPTION = "srg segmentace";
// Counted in finished crowns, not in growth steps: the view is redrawn after crowns 256, 512 and
// so on, and once more at the end of the run.
constexpr std::int32_t REFRESH_EVERY_FINISHED = 256;

GrowthParameters parametersFromFields(const CrowngrowFields& f)
{
    GrowthParameters p;
    // A new double parameter with a field needs only a row in GROWTH_CONTROLS. PIXELSIZE is set
    // apart because it is single precision and the table points to double members.
    for (const GrowthControl& c : GROWTH_CONTROLS) p.*(c.parameter) = (f.*(c.field)).get();
    p.PIXELSIZE = static_cast<float>(f.psSpin.get());
    return p;
}

// The run needs every pixel within two steps of a seed inside the raster.
void checkRunInput(const CrowngrowData& data)
{
    if (!data.filteredMatches()) {
        throw Failure(format(translate("forest", "Region growing needs a filtered raster of %1 x %2 cells: load and "
                                                 "filter the raster first"),
                             {std::to_string(data.NX), std::to_string(data.NY)}));
    }
    constexpr std::int32_t BAND = 2;  // cells between a seed and every edge
    // Without tops nothing is planted, so a small raster passes. Otherwise 2 * 2 + 1 = 5 cells a
    // side is the least that leaves one legal seed position.
    if (data.POCETLM > 0 && (data.NX < 2 * BAND + 1 || data.NY < 2 * BAND + 1)) {
        throw Failure(format(translate("forest", "the raster of %1 x %2 cells is too small for crowns: a crown needs at "
                                                 "least 5 x 5 cells"),
                             {std::to_string(data.NX), std::to_string(data.NY)}));
    }
    for (std::int32_t i = 0; i < data.POCETLM; ++i) {
        const TMAXIMUM& m = data.LMLIST[static_cast<std::size_t>(i)];
        // The seed's cross reaches one cell each way and is planted without a bounds test. In a
        // raster 10 columns wide the accepted columns are 2 to 7, which keeps the cross within
        // columns 1 to 8.
        if (m.X < BAND || m.X > data.NX - 1 - BAND || m.Y < BAND || m.Y > data.NY - 1 - BAND) {
            throw Failure(format(translate("forest", "tree top %1 at column %2, row %3 lies within 2 cells of the edge of "
                                                     "the %4 x %5 raster: a crown starts only from a top with at least 2 "
                                                     "cells between it and every edge"),
                                 {std::to_string(i + 1), std::to_string(m.X), std::to_string(m.Y),
                                  std::to_string(data.NX), std::to_string(data.NY)}));
        }
    }
}

// Saving needs the occupancy raster of a run on the raster now loaded.
void checkResultToSave(const CrowngrowData& data)
{
    if (data.occupancyMatches()) return;
    throw Failure(data.occupancyNX < 0
                      ? translate("forest", "There is no result to save yet: run Region growing first")
                      : format(translate("forest", "The result of the last run (%1 x %2 cells) does not match the loaded "
                                                   "raster of %3 x %4 cells: run Region growing again"),
                               {std::to_string(data.occupancyNX), std::to_string(data.occupancyNY),
                                std::to_string(data.NX), std::to_string(data.NY)}));
}

}  // namespace

CrowngrowFields::CrowngrowFields()
{
    for (const GrowthControl& c : GROWTH_CONTROLS) {
        const GrowthField& g = growthField(c.parameter);
        this->*(c.field) = DecimalField{g.minimum, g.maximum, g.step, g.decimals, g.defaultValue};
    }
}

void CrowngrowApp::Button5Click() { readMaximaWithDialog(data, fields, host); }

void CrowngrowApp::OTVIRANIMAXIM(const std::string& path)
{
    // The qualifier is needed: inside the class the plain name finds this one-argument method,
    // which hides the free function.
    forest::OTVIRANIMAXIM(data, fields, path);
    host.replaced(Replaced::Maxima);
}

void CrowngrowApp::Button7Click()
{
    checkRunInput(data);
    const GrowthParameters parameters = parametersFromFields(fields);
    // The run reads OBR2 through a pointer, so the raster must stay in place until growth ends.
    // Marks and crowns build up in the run itself while data keeps the former result.
    RegionGrowing run(data.NX, data.NY, data.OBR2.data(), parameters);

    // Crowns are painted as they start and finish; a failing run puts the
    // picture back as it was.
    Picture& picture = fields.Image1;
    const int oldWidth = picture.width();
    const int oldHeight = picture.height();
    // As in the flooding, a picture smaller than the raster grows to its size
    // (new area black), so that the crowns show also where the raster was
    // never displayed, as in a batch.
    picture.ensureSize(data.NX, data.NY);
    // Holds the colour a pixel had just before each repaint, so a pixel painted twice has two
    // entries.
    std::vector<std::pair<std::size_t, Rgb16>> undo;
    const RegionGrowing::Paint paint = [&](const TKORUNA& crown, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        for (const TIMBOD& p : crown.PLOCHA) {
            if (!picture.contains(p.X, p.Y)) continue;
            undo.emplace_back(static_cast<std::size_t>(p.Y) * static_cast<std::size_t>(picture.width()) +
                                  static_cast<std::size_t>(p.X),
                              picture.pixel(p.X, p.Y));
        }
        ZOBRAZENISTROMU(crown, picture, r, g, b);
    };
    std::int32_t lastRefresh = 0;
    const RegionGrowing::Progress progress = [&](std::int32_t finished, std::int32_t total) {
        // With no tops the share is given as 1.0, which avoids dividing by zero.
        host.progress(format(translate("forest", "Region growing: %1 of %2 crowns finished"),
                             {std::to_string(finished), std::to_string(total)}),
                      total > 0 ? static_cast<double>(finished) / static_cast<double>(total) : 1.0);
        if (finished - lastRefresh >= REFRESH_EVERY_FINISHED) {
            lastRefresh = finished;
            host.refreshView();
        }
    };
    progress(0, data.POCETLM);  // a log shows when the run started
    try {
        run.plant(data.LMLIST.data(), data.POCETLM, paint);
        run.grow(paint, progress);
    } catch (...) {
        // Backwards, so that the oldest colour of a pixel is written last and remains. The size
        // goes back afterwards because the saved indices count with the enlarged width.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) picture.pixels()[it->first] = it->second;
        picture.setSize(oldWidth, oldHeight);
        throw;
    }

    // Reached only when the run succeeded: after a failure data still holds the former parameters,
    // marks and crowns, which belong together.
    data.UTLAK1 = parameters.UTLAK1;
    data.UTLAK2 = parameters.UTLAK2;
    data.UTLAK3 = parameters.UTLAK3;
    data.UMINHEIGHT = parameters.UMINHEIGHT;
    data.UCOJEMOC = parameters.UCOJEMOC;
    data.UMAXZMENA = parameters.UMAXZMENA;
    data.CDELKA = parameters.CDELKA;
    data.CKULAT = parameters.CKULAT;
    data.CEXCEN = parameters.CEXCEN;
    data.CVYSKA = parameters.CVYSKA;
    data.COKOLI = parameters.COKOLI;
    data.PIXELSIZE = parameters.PIXELSIZE;
    GrowthResult result = run.takeResult();
    data.OBSAZENO = std::move(result.OBSAZENO);
    data.occupancyNX = data.NX;
    data.occupancyNY = data.NY;
    data.VSECHNYSTROMY = std::move(result.VSECHNYSTROMY);
    data.POCETSTROMU = static_cast<std::int32_t>(data.VSECHNYSTROMY.size());
    data.AKTIVNISTROMY.clear();
    data.POCETAKTIVNICHSTROMU = 0;
    data.HOTOVESTROMY = std::move(result.HOTOVESTROMY);
    data.POCETHOTOVYCHSTROMU = static_cast<std::int32_t>(data.HOTOVESTROMY.size());
    host.replaced(Replaced::Crowns);
    host.refreshView();
}

void CrowngrowApp::UKLADANIVYSLEDKU(const std::string& baseName)
{
    // Tested here as well as in Button8Click, since the batch run calls this method directly.
    checkResultToSave(data);
    // Each mark is cut to its low 16 bits.
    std::vector<std::int16_t> labels(data.OBSAZENO.size());
    // Free cells stay 0 and crown 1 is written as 667. Marks from 32768 up turn negative as signed
    // labels: crown 32102 has mark 32768 and is written as -32768.
    for (std::size_t i = 0; i < labels.size(); ++i)
        labels[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(data.OBSAZENO[i]) & 0xFFFFu));
    forest::UKLADANIVYSLEDKU(baseName, labels, data.NX, data.NY,
                             ResultHeaderTexts{DESCRIPTION, fields.psEdit.text, fields.ltxEdit.text, fields.ltyEdit.text});
}

void CrowngrowApp::Button8Click()
{
    checkResultToSave(data);  // before the dialog asks for a name
    saveResultWithDialog(host, [this](const std::string& baseName) { UKLADANIVYSLEDKU(baseName); });
}

}  // namespace forest::crowngrow
