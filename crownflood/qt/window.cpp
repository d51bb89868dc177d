#include "crownflood/qt/window.h"

#include <vector>

#include "frame/qt/run_window.h"

namespace forest::crownflood {

const char* const WINDOW_CAPTION = "Delineace korun pomocí zaplavovacího algoritmu";

namespace {

qtview::FrameHandlers frameHandlers(CrownfloodApp& app)
{
    return {[&app] { app.Button1Click(); }, [&app] { app.Button2Click(); }, [&app] { app.Button3Click(); },
            [&app] { app.Button15Click(); }, [&app] { app.davkaBtnClick(); }};
}

}  // namespace

CrownfloodWindow::CrownfloodWindow(CrownfloodApp& app, qtview::WindowHost& host)
    : FrameWindow(app.fields, host, Program::Crownflood, WINDOW_CAPTION, frameHandlers(app))
{
    CrownfloodFields& f = app.fields;
    addButton("Button5", "Maxima z txt", {568, 120, 99, 25}, [&app] { app.Button5Click(); });
    addButton("Button7", "Watershed", {568, 176, 99, 25}, [&app] { app.Button7Click(); });
    addLabel("Label2", "Výškový limit", {568, 216}, {71, 16});
    addDecimalField("HminSpin", f.HminSpin, {568, 240, 50, 23});
    addLabel("Label4", "m", {624, 247}, {13, 16}, qtview::roundedFont(13));
    addLabel("Label5", "Tolerance růstu", {568, 272}, {83, 16});
    addDecimalField("maloSpin", f.maloSpin, {568, 296, 50, 23});
    addLabel("Label6", "m", {624, 303}, {13, 16}, qtview::roundedFont(13));
    addTextField("psEdit", f.psEdit, {440, 312, 44, 23});
    addTextField("ltxEdit", f.ltxEdit, {440, 361, 90, 23});
    addTextField("ltyEdit", f.ltyEdit, {440, 389, 90, 23});
    addButton("Button8", "Uložit výsledek", {568, 344, 99, 25}, [&app] { app.Button8Click(); });

    const CrownfloodData& d = app.data;
    const auto labelsMatch = [&d] { return !d.SEGMPOLE.empty() && d.SEGMPOLE.size() == d.cellCount(); };
    setSources({&d,
                [&d, labelsMatch](int x, int y) -> std::int32_t {
                    if (!labelsMatch() || x >= d.NX || y >= d.NY) return 0;
                    return d.SEGMPOLE[static_cast<std::size_t>(y) * static_cast<std::size_t>(d.NX) + static_cast<std::size_t>(x)];
                }},
               {[&f] { return qtview::georeferenceFromTexts(f.psEdit, f.ltxEdit, f.ltyEdit); },
                [&d, labelsMatch] {
                    if (!labelsMatch()) return -1;
                    std::vector<bool> seen;
                    int crowns = 0;
                    for (const std::int16_t label : d.SEGMPOLE) {
                        if (label <= 0) continue;
                        const auto i = static_cast<std::size_t>(label);
                        if (i >= seen.size()) seen.resize(i + 1, false);
                        if (!seen[i]) ++crowns;
                        seen[i] = true;
                    }
                    return crowns;
                }});

    setTabSequence({"Button1", "Button2", "Button3", "SpinEdit1", "SpinEdit2", "filtrRadio", "HminSpin", "Memo1",
                    "Button15", "Panel1", "showRadio", "davkaBtn", "Button4", "Button6", "Button5", "Button7",
                    "maloSpin", "psEdit", "ltxEdit", "ltyEdit", "Button8"});
}

int runWindow(int argc, char** argv)
{
    return qtview::runMainWindow<CrownfloodApp, CrownfloodWindow>(argc, argv);
}

}  // namespace forest::crownflood
