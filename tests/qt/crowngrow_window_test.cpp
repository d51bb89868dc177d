// The crowngrow window: its own controls, tab order and help text.
#include <QLineEdit>

#include "crowngrow/qt/window.h"
#include "frame_checks.h"
#include "test_support.h"

using namespace forest;
using namespace forest::qttest;

namespace {

using CrowngrowHarness = Harness<crowngrow::CrowngrowApp, crowngrow::CrowngrowWindow>;

}  // namespace

class CrowngrowWindowTest : public QObject {
    Q_OBJECT

private slots:
    void startState()
    {
        CrowngrowHarness h;
        checkFrameAtStart(h, "Delineace korun pomocí růstového algoritmu");
        if (QTest::currentTestFailed()) return;
        checkDecimalFields(h, {
                                  {"FloatSpinEdit1", "22.0", 0, 99, 1, 1, {568, 212, 55, 23}},
                                  {"FloatSpinEdit2", "0.15", 0, 2, 0.05, 2, {632, 212, 55, 23}},
                                  {"FloatSpinEdit3", "4.0", 0, 99, 1, 1, {568, 265, 45, 23}},
                                  {"FloatSpinEdit4", "5.5", 0, 33, 0.5, 1, {642, 265, 45, 23}},
                                  {"FloatSpinEdit5", "3.0", 0, 11, 0.5, 1, {568, 320, 42, 23}},
                                  {"FloatSpinEdit6", "4.0", 0, 11, 0.5, 1, {611, 320, 42, 23}},
                                  {"FloatSpinEdit7", "1.0", 0, 11, 0.5, 1, {654, 320, 42, 23}},
                                  {"FloatSpinEdit8", "1.0", 0, 11, 0.5, 1, {568, 384, 42, 23}},
                                  {"FloatSpinEdit9", "3.0", 0, 11, 0.5, 1, {611, 384, 42, 23}},
                                  {"FloatSpinEdit10", "9.0", 0, 11, 0.5, 1, {654, 384, 42, 23}},
                                  {"FloatSpinEdit11", "1.0", 0, 11, 0.5, 1, {636, 352, 42, 23}},
                                  {"psSpin", "0.4", 0.1, 30, 0.1, 1, {500, 312, 42, 23}},
                              });
        QCOMPARE(h.get<QLineEdit>("psEdit")->text(), QString("0.4"));
        QCOMPARE(h.get("psEdit")->geometry(), QRect(440, 312, 33, 23));
        QCOMPARE(h.get<QLineEdit>("ltyEdit")->text(), QString("5489798.082"));
        QCOMPARE(h.get("Label14")->pos(), QPoint(475, 320));
        const char* buttons[][2] = {
            {"Button5", "Maxima z txt"}, {"Button7", "Region growing"}, {"Button8", "Uložit výsledek"}};
        for (const auto& b : buttons) QCOMPARE(h.get<QAbstractButton>(b[0])->text(), QString(b[1]));
        QCOMPARE(h.get("Button8")->geometry(), QRect(568, 424, 99, 25));
        QCOMPARE(h.get<QLabel>("Label2")->text(), QString("Stopovací podmínky"));
        QCOMPARE(h.get<QLabel>("Label6")->text(), QString("Vliv okolí"));
    }

    void noTextClipped()
    {
        CrowngrowHarness h;
        checkNoTextClipped(h);
    }

    void tabOrder()
    {
        CrowngrowHarness h;
        const QStringList order = {
            "Button1",        "Button2",        "Button3",         "SpinEdit1",       "SpinEdit2",
            "filtrRadio",     "Memo1",          "Button15",        "Panel1",          "showRadio",
            "davkaBtn",       "Button4",        "Button6",         "Button5",         "Button7",
            "psEdit",         "ltxEdit",        "ltyEdit",         "Button8",         "FloatSpinEdit1",
            "FloatSpinEdit2", "FloatSpinEdit3", "FloatSpinEdit4",  "FloatSpinEdit5",  "FloatSpinEdit6",
            "FloatSpinEdit7", "FloatSpinEdit8", "FloatSpinEdit9",  "FloatSpinEdit10", "FloatSpinEdit11",
            "psSpin"};
        checkTabOrder(h, order);
    }

    void narrowFieldsShowTwoDigits()
    {
        CrowngrowHarness h;
        checkWidestValuesFit(h, {"FloatSpinEdit1", "FloatSpinEdit2", "FloatSpinEdit3", "FloatSpinEdit4",
                                 "FloatSpinEdit5", "FloatSpinEdit6", "FloatSpinEdit7", "FloatSpinEdit8",
                                 "FloatSpinEdit9", "FloatSpinEdit10", "FloatSpinEdit11", "psSpin"});
    }

    // "Přerušit" stops a run at its next step; the run ends with the
    // process-wide data and the view as they were.
    void cancelLeavesTheDataAsItWas()
    {
        CrowngrowHarness h;
        h.window->show();
        auto& d = h.app->data;
        d.NX = 40;
        d.NY = 30;
        d.OBR1 = testutil::generatedRaster(40, 30, 5);
        d.OBR2 = d.OBR1;
        for (int i = 0; i < 6; ++i) d.LMLIST[static_cast<std::size_t>(i)] = TMAXIMUM{5 + 5 * i, 10 + i, 0, 0, 20.0f, 20.0f - static_cast<float>(i)};
        d.POCETLM = 6;
        h.app->fields.Image1.setSize(40, 30);
        const std::vector<Rgb16> pictureBefore = h.app->fields.Image1.pixels();

        h.get<QAbstractButton>("Button7")->click();  // the run starts when events are next taken
        postClick(h.get("cancelButton"));              // and this click comes during it
        QCoreApplication::processEvents();
        // Information, not an error, said once.
        QVERIFY2(h.failures.isEmpty(), qPrintable(h.failures.join('\n')));
        QCOMPARE(h.messages, QStringList{"Cancelled by the user."});
        QCOMPARE(d.POCETSTROMU, 0);
        QVERIFY(d.OBSAZENO.empty());
        QVERIFY(h.app->fields.Image1.pixels() == pictureBefore);
        QVERIFY(h.get("Button7")->isEnabled());
        QVERIFY(!h.get("cancelButton")->isVisible());

        // Without a cancel the same run grows its crowns.
        h.click("Button7");
        QVERIFY(h.failures.isEmpty());
        QCOMPARE(d.POCETSTROMU, 6);
    }

    void helpText()
    {
        CrowngrowHarness h;
        const QStringList lines = helpLines(*h.window);
        QCOMPARE(lines.size(), 68);
        QCOMPARE(lines[23], QString("zaškrtnutou volbou \"filtrovaná data\"."));
        QCOMPARE(lines[24], QString());
        QCOMPARE(lines[31], QString("Tlačítko \"Region growing\" spouští růstový"));
        QCOMPARE(lines[65], QString("parametry pro analýzu více souborů, případně "));
        QCOMPARE(lines[67], QString("prahů a vah."));
    }

    void fieldsAreHeldToTheirRange()
    {
        CrowngrowHarness h;
        h.app->fields.FloatSpinEdit1.set(150);
        h.app->fields.psSpin.set(0);
        h.app->fields.FloatSpinEdit2.set(0.125);
        h.window->showFields();
        QCOMPARE(h.text("FloatSpinEdit1"), shownNumber("99.0"));
        QCOMPARE(h.text("psSpin"), shownNumber("0.1"));
        QCOMPARE(h.app->fields.FloatSpinEdit2.get(), 0.125);
        // The widget shows what the field says it shows.
        QCOMPARE(h.text("FloatSpinEdit2"), QString::fromStdString(h.app->fields.FloatSpinEdit2.shown()));
    }
};

QTEST_MAIN(CrowngrowWindowTest)
#include "crowngrow_window_test.moc"
