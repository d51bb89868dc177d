// crowngrow: the process-wide data, the window's own fields and the handlers of
// its buttons. One CrowngrowApp lives for the whole process; the Qt window and
// the command line drive the same instance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/data.h"
#include "frame/frame.h"
#include "frame/frame_app.h"
#include "frame/host.h"
#include "core/crown.h"

namespace forest::crowngrow {

// Region-growing members of the process-wide data: the occupancy raster, the
// crown tables and the eleven growth parameters.
struct CrowngrowData : CoreData {
    std::vector<std::int32_t> OBSAZENO;  // 0 free, ID + 666 owned
    float PIXELSIZE = 0.0f;
    double UCOJEMOC = 0, UMAXZMENA = 0, UMINHEIGHT = 0, CVYSKA = 0, CDELKA = 0, CKULAT = 0, CEXCEN = 0,
           COKOLI = 0, UTLAK1 = 0, UTLAK2 = 0, UTLAK3 = 0;

    // The crowns of the last run, one per tree top in list order (storage grows
    // with the run instead of 10000 fixed records).
    std::vector<TKORUNA> VSECHNYSTROMY;
    std::int32_t POCETSTROMU = 0;
    std::vector<std::int32_t> AKTIVNISTROMY;  // still growing; empty after a run
    std::int32_t POCETAKTIVNICHSTROMU = 0;
    std::vector<std::int32_t> HOTOVESTROMY;   // crown indices in finishing order
    std::int32_t POCETHOTOVYCHSTROMU = 0;

    // Raster size of the last run, -1 before the first: the occupancy raster is
    // saved only while it matches the loaded raster.
    std::int32_t occupancyNX = -1;
    std::int32_t occupancyNY = -1;
    bool occupancyMatches() const
    {
        return occupancyNX == NX && occupancyNY == NY && OBSAZENO.size() == cellCount();
    }
};

struct CrowngrowFields : FrameFields {
    // The growth fields: range, step, decimals and default from their rows
    // of GROWTH_FIELDS (core/growth_parameters.h), set by the constructor.
    DecimalField FloatSpinEdit1, FloatSpinEdit2, FloatSpinEdit3, FloatSpinEdit4, FloatSpinEdit5, FloatSpinEdit6,
        FloatSpinEdit7, FloatSpinEdit8, FloatSpinEdit9, FloatSpinEdit10, FloatSpinEdit11;
    DecimalField psSpin{0.1, 30.0, 0.1, 1, 0.4};            // PIXELSIZE
    TextField psEdit{"0.4"};
    TextField ltxEdit{"755910.811"};
    TextField ltyEdit{"5489798.082"};

    CrowngrowFields();
};

// The window field that feeds each growth parameter.
struct GrowthControl {
    double GrowthParameters::*parameter;
    DecimalField CrowngrowFields::*field;
};
inline constexpr GrowthControl GROWTH_CONTROLS[] = {
    {&GrowthParameters::UCOJEMOC, &CrowngrowFields::FloatSpinEdit1},
    {&GrowthParameters::UMAXZMENA, &CrowngrowFields::FloatSpinEdit2},
    {&GrowthParameters::UMINHEIGHT, &CrowngrowFields::FloatSpinEdit3},
    {&GrowthParameters::CVYSKA, &CrowngrowFields::FloatSpinEdit4},
    {&GrowthParameters::CDELKA, &CrowngrowFields::FloatSpinEdit5},
    {&GrowthParameters::CKULAT, &CrowngrowFields::FloatSpinEdit6},
    {&GrowthParameters::CEXCEN, &CrowngrowFields::FloatSpinEdit7},
    {&GrowthParameters::UTLAK1, &CrowngrowFields::FloatSpinEdit8},
    {&GrowthParameters::UTLAK2, &CrowngrowFields::FloatSpinEdit9},
    {&GrowthParameters::UTLAK3, &CrowngrowFields::FloatSpinEdit10},
    {&GrowthParameters::COKOLI, &CrowngrowFields::FloatSpinEdit11},
};

class CrowngrowApp : public FrameApp<CrowngrowData, CrowngrowFields> {
public:
    using FrameApp::FrameApp;

    // Own buttons.
    void Button5Click();  // "Maxima z txt"
    void OTVIRANIMAXIM(const std::string& path);
    void Button7Click();  // "Region growing"
    void Button8Click();  // "Uložit výsledek"
    void UKLADANIVYSLEDKU(const std::string& baseName);
    void davkaBtnClick();  // "Dávkové zpracování": open dialog, then runBatch
    void runBatch(const std::string& controlFile);
};

}  // namespace forest::crowngrow
