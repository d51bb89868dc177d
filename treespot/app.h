// treespot: the process-wide data, the window's own fields and the handlers of
// its buttons. One TreespotApp lives for the whole process; the Qt window and
// the command line drive the same instance.
#pragma once

#include <array>
#include <string>

#include "core/cleanup.h"
#include "core/data.h"
#include "frame/frame.h"
#include "frame/frame_app.h"
#include "frame/host.h"

namespace forest::treespot {

struct TreespotData : CoreData {
    float MINIMALNIVYSKA = 0.0f;                 // height limit of the last detection
    std::array<float, WINDOW_VALUES> OKOLOLM{};  // cleanup window around one top
};

struct TreespotFields : FrameFields {
    DecimalField HminSpin{0.1, 50.0, 0.5, 1, 6.0};
    DecimalField raloSpin{0.0, 1.0, 0.05, 2, 0.1};
    DecimalField rslbSpin{0.0, 1.0, 0.05, 2, 0.2};
    DecimalField rsmvSpin{0.0, 1.0, 0.05, 2, 0.3};
    DecimalField psSpin{0.0, 99.0, 0.1, 1, 0.4};
    DecimalField ltxSpin{0.0, 999999.0, 1.0, 3, 755910.811};
    DecimalField ltySpin{0.0, 9999999.0, 1.0, 3, 5489798.082};
};

class TreespotApp : public FrameApp<TreespotData, TreespotFields> {
public:
    using FrameApp::FrameApp;

    // Own buttons.
    void Button5Click();   // "Maxima 3x3"
    void Button13Click();  // "Čistka maxim"
    void Button18Click();  // "Skutečné souř."
    void Button14Click();  // "Export do txt"
    void UKLADANIMAXIM(const std::string& path);
    void davkaBtnClick();  // "Dávkové zpracování": open dialog, then runBatch
    void runBatch(const std::string& controlFile);
};

}  // namespace forest::treespot
