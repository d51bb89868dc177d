// crownflood: the process-wide data, the window's own fields and the handlers
// of its buttons. One CrownfloodApp lives for the whole process; the Qt window
// and the command line drive the same instance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/data.h"
#include "frame/frame.h"
#include "frame/frame_app.h"
#include "frame/host.h"

namespace forest::crownflood {

struct CrownfloodData : CoreData {
    std::vector<std::int16_t> SEGMPOLE;  // label raster of the last flooding
};

struct CrownfloodFields : FrameFields {
    DecimalField HminSpin{0.1, 50.0, 0.5, 1, 3.0};
    DecimalField maloSpin{0.0, 9.0, 0.1, 2, 0.3};
    TextField psEdit{"0.4"};
    TextField ltxEdit{"755910.811"};
    TextField ltyEdit{"5489798.082"};
};

class CrownfloodApp : public FrameApp<CrownfloodData, CrownfloodFields> {
public:
    using FrameApp::FrameApp;

    // Own buttons.
    void Button5Click();  // "Maxima z txt"
    void OTVIRANIMAXIM(const std::string& path);
    void Button7Click();  // "Watershed"
    void Button8Click();  // "Uložit výsledek"
    void UKLADANIVYSLEDKU(const std::string& baseName);
    void davkaBtnClick();  // "Dávkové zpracování": open dialog, then runBatch
    void runBatch(const std::string& controlFile);
};

}  // namespace forest::crownflood
