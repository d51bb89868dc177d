#include "treespot/qt/window.h"

#include "frame/qt/run_window.h"

namespace forest::treespot {

const char* const WINDOW_CAPTION = "Detekce stromů v ALS datech";

namespace {

qtview::FrameHandlers frameHandlers(TreespotApp& app)
{
    return {[&app] { app.Button1Click(); }, [&app] { app.Button2Click(); }, [&app] { app.Button3Click(); },
            [&app] { app.Button15Click(); }, [&app] { app.davkaBtnClick(); }};
}

}  // namespace

TreespotWindow::TreespotWindow(TreespotApp& app, qtview::WindowHost& host)
    : FrameWindow(app.fields, host, Program::Treespot, WINDOW_CAPTION, frameHandlers(app))
{
    TreespotFields& f = app.fields;
    addButton("Button5", "Maxima 3x3", {568, 120, 99, 25}, [&app] { app.Button5Click(); });
    addLabel("Label2", "Výškový limit", {568, 152});
    addDecimalField("HminSpin", f.HminSpin, {568, 176, 50, 23});
    addLabel("Label4", "m", {624, 183}, {}, qtview::roundedFont(13));
    addButton("Button13", "Čistka maxim", {568, 216, 99, 25}, [&app] { app.Button13Click(); });
    addLabel("Label11", "Alometrie", {568, 248});
    addDecimalField("raloSpin", f.raloSpin, {612, 264, 55, 23});
    addLabel("Label12", "Slope Breaks", {568, 296});
    addDecimalField("rslbSpin", f.rslbSpin, {612, 312, 55, 23});
    addLabel("Label13", "Semivariance", {568, 344});
    addDecimalField("rsmvSpin", f.rsmvSpin, {612, 360, 55, 23});
    addDecimalField("psSpin", f.psSpin, {440, 312, 44, 23});
    addDecimalField("ltxSpin", f.ltxSpin, {440, 360, 90, 23});
    addDecimalField("ltySpin", f.ltySpin, {440, 388, 90, 23});
    addButton("Button18", "Skutečné souř.", {568, 392, 99, 25}, [&app] { app.Button18Click(); });
    addButton("Button14", "Export do txt", {568, 424, 99, 25}, [&app] { app.Button14Click(); });

    setSources({&app.data, {}}, {[&f] {
                   return std::optional<qtview::Georeference>(
                       qtview::Georeference{f.psSpin.get(), f.ltxSpin.get(), f.ltySpin.get()});
               },
                                  {}});
    setTabSequence({"Button1", "Button2", "Button3", "SpinEdit1", "SpinEdit2", "filtrRadio", "Button5", "HminSpin",
                    "Memo1", "Button13", "Button14", "Button15", "Button18", "raloSpin", "rslbSpin", "rsmvSpin",
                    "ltxSpin", "ltySpin", "psSpin", "Panel1", "showRadio", "davkaBtn", "Button4", "Button6"});
}

int runWindow(int argc, char** argv)
{
    return qtview::runMainWindow<TreespotApp, TreespotWindow>(argc, argv);
}

}  // namespace forest::treespot
