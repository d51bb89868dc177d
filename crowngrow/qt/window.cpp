/*
 * Lays out the region-growing controls on top of a shared window frame and ties each one to the
 * application object. Button clicks go straight to the app's handlers, while the decimal and text
 * fields are bound to the app's field values. The picture view pulls labels, georeference and tree
 * count back through callbacks. These callbacks hold references, so the app must outlive the
 * window.
 */
#include "crowngrow/qt/window.h"

#include "frame/qt/run_window.h"

namespace forest::crowngrow {

const char* const WINDOW_CAPTION = "Delineace korun pomocí růstového algoritmu";

namespace {

// The order of the five lambdas matters, because they fill FrameHandlers by position.
qtview::FrameHandlers frameHandlers(CrowngrowApp& app)
{
    return {[&app] { app.Button1Click(); }, [&app] { app.Button2Click(); }, [&app] { app.Button3Click(); },
            [&app] { app.Button15Click(); }, [&app] { app.davkaBtnClick(); }};
}

}  // namespace

CrowngrowWindow::CrowngrowWindow(CrowngrowApp& app, qtview::WindowHost& host)
    : FrameWindow(app.fields, host, Program::Crowngrow, WINDOW_CAPTION, frameHandlers(app))
{
    CrowngrowFields& f = app.fields;
    addButton("Button5", "Maxima z txt", {568, 120, 99, 25}, [&app] { app.Button5Click(); });
    addButton("Button7", "Region growing", {568, 160, 99, 25}, [&app] { app.Button7Click(); });
    addButton("Button8", "Uložit výsledek", {568, 424, 99, 25}, [&app] { app.Button8Click(); });

    // The growth fields take their ranges and defaults from the table of growth
    // fields (through the app's fields), their labels its captions.
    const auto caption = [](double GrowthParameters::*parameter) {
        // The member pointer picks the entry in the growth table. The caption bytes are decoded as
        // UTF-8, so accented letters survive.
        return QString::fromUtf8(growthField(parameter).caption);
    };

    addLabel("Label2", caption(&GrowthParameters::UCOJEMOC), {568, 192});
    addDecimalField("FloatSpinEdit1", f.FloatSpinEdit1, {568, 212, 55, 23});
    addDecimalField("FloatSpinEdit2", f.FloatSpinEdit2, {632, 212, 55, 23});
    addLabel("Label4", caption(&GrowthParameters::UMINHEIGHT), {568, 245});
    addDecimalField("FloatSpinEdit3", f.FloatSpinEdit3, {568, 265, 45, 23});
    addLabel("Label11", "m", {616, 264}, {}, qtview::roundedFont(20));
    addDecimalField("FloatSpinEdit4", f.FloatSpinEdit4, {642, 265, 45, 23});
    addLabel("Label5", caption(&GrowthParameters::CDELKA), {568, 296});
    addDecimalField("FloatSpinEdit5", f.FloatSpinEdit5, {568, 320, 42, 23});
    addDecimalField("FloatSpinEdit6", f.FloatSpinEdit6, {611, 320, 42, 23});
    addDecimalField("FloatSpinEdit7", f.FloatSpinEdit7, {654, 320, 42, 23});
    addLabel("Label6", caption(&GrowthParameters::COKOLI), {568, 359});
    addDecimalField("FloatSpinEdit11", f.FloatSpinEdit11, {636, 352, 42, 23});
    addDecimalField("FloatSpinEdit8", f.FloatSpinEdit8, {568, 384, 42, 23});
    addDecimalField("FloatSpinEdit9", f.FloatSpinEdit9, {611, 384, 42, 23});
    addDecimalField("FloatSpinEdit10", f.FloatSpinEdit10, {654, 384, 42, 23});
    addDecimalField("psSpin", f.psSpin, {500, 312, 42, 23});
    addLabel("Label15", "m", {546, 319}, {}, qtview::roundedFont(13));

    addTextField("psEdit", f.psEdit, {440, 312, 33, 23});
    addTextField("ltxEdit", f.ltxEdit, {440, 361, 90, 23});
    addTextField("ltyEdit", f.ltyEdit, {440, 389, 90, 23});

    const CrowngrowData& d = app.data;
    // The callbacks read the app's data when called, so a new result or an edited georeference
    // text needs no new registration.
    setSources({&d,
                [&d](int x, int y) -> std::int32_t {
                    // A label array that does not match the current raster is never indexed; such
                    // a cell reads as 0.
                    if (!d.occupancyMatches() || x >= d.NX || y >= d.NY) return 0;
                    // Labels are stored row by row: with NX = 100, x = 3 and y = 2 give index 203.
                    // The factors are widened first so that the product cannot overflow a 32-bit
                    // int.
                    return d.OBSAZENO[static_cast<std::size_t>(y) * static_cast<std::size_t>(d.NX) + static_cast<std::size_t>(x)];
                }},
               {[&f] { return qtview::georeferenceFromTexts(f.psEdit, f.ltxEdit, f.ltyEdit); },
                [&d] { return d.occupancyMatches() ? d.POCETSTROMU : -1; }});

    // Controls are named by the strings given when they were added, so renaming one means changing
    // it here too.
    setTabSequence({"Button1", "Button2", "Button3", "SpinEdit1", "SpinEdit2", "filtrRadio", "Memo1", "Button15",
                    "Panel1", "showRadio", "davkaBtn", "Button4", "Button6", "Button5", "Button7", "psEdit",
                    "ltxEdit", "ltyEdit", "Button8", "FloatSpinEdit1", "FloatSpinEdit2", "FloatSpinEdit3",
                    "FloatSpinEdit4", "FloatSpinEdit5", "FloatSpinEdit6", "FloatSpinEdit7", "FloatSpinEdit8",
                    "FloatSpinEdit9", "FloatSpinEdit10", "FloatSpinEdit11", "psSpin"});
}

int runWindow(int argc, char** argv)
{
    return qtview::runMainWindow<CrowngrowApp, CrowngrowWindow>(argc, argv);
}

}  // namespace forest::crowngrow
