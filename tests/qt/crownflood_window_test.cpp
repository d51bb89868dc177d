// The crownflood window: its own controls, tab order and help text.
#include <QLineEdit>

#include "crownflood/qt/window.h"
#include "frame_checks.h"

using namespace forest;
using namespace forest::qttest;

namespace {

using CrownfloodHarness = Harness<crownflood::CrownfloodApp, crownflood::CrownfloodWindow>;

}  // namespace

class CrownfloodWindowTest : public QObject {
    Q_OBJECT

private slots:
    void startState()
    {
        CrownfloodHarness h;
        checkFrameAtStart(h, "Delineace korun pomocí zaplavovacího algoritmu");
        if (QTest::currentTestFailed()) return;
        checkDecimalFields(h, {
                                  {"HminSpin", "3.0", 0.1, 50, 0.5, 1, {568, 240, 50, 23}},
                                  {"maloSpin", "0.30", 0, 9, 0.1, 2, {568, 296, 50, 23}},
                              });
        const struct {
            const char* name;
            const char* text;
            QRect geometry;
        } edits[] = {{"psEdit", "0.4", {440, 312, 44, 23}},
                     {"ltxEdit", "755910.811", {440, 361, 90, 23}},
                     {"ltyEdit", "5489798.082", {440, 389, 90, 23}}};
        for (const auto& e : edits) {
            QCOMPARE(h.get<QLineEdit>(e.name)->text(), QString(e.text));
            QCOMPARE(h.get(e.name)->geometry(), e.geometry);
        }
        const char* buttons[][2] = {
            {"Button5", "Maxima z txt"}, {"Button7", "Watershed"}, {"Button8", "Uložit výsledek"}};
        for (const auto& b : buttons) QCOMPARE(h.get<QAbstractButton>(b[0])->text(), QString(b[1]));
        QCOMPARE(h.get<QLabel>("Label5")->text(), QString("Tolerance růstu"));
    }

    void tabOrder()
    {
        CrownfloodHarness h;
        const QStringList order = {"Button1",   "Button2",  "Button3", "SpinEdit1", "SpinEdit2", "filtrRadio",
                                   "HminSpin",  "Memo1",    "Button15", "Panel1",   "showRadio", "davkaBtn",
                                   "Button4",   "Button6",  "Button5", "Button7",   "maloSpin",  "psEdit",
                                   "ltxEdit",   "ltyEdit",  "Button8"};
        checkTabOrder(h, order);
    }

    void helpTextIsTheDetectionText()
    {
        CrownfloodHarness h;
        const QStringList lines = helpLines(*h.window);
        QCOMPARE(lines.size(), 52);
        QCOMPARE(lines[28], QString("Tlačítko \"Maxima 3x3\" vyhledá potenciální pozice "));
        QCOMPARE(lines[33], QString("Tlačítko \"Čistka maxim\" vybírá z maxim blízko u "));
        QVERIFY(helpText(Program::Crownflood) == helpText(Program::Treespot));
    }

    void textFieldsAndBatchValues()
    {
        CrownfloodHarness h;
        // Any text is taken as it is typed.
        auto* ps = h.get<QLineEdit>("psEdit");
        ps->clear();
        QTest::keyClicks(ps, "0,4 m");
        QCOMPARE(h.app->fields.psEdit.text, std::string("0,4 m"));

        h.app->fields.HminSpin.set(60);
        h.app->fields.maloSpin.set(-1);
        h.app->fields.ltxEdit.text = "755911";
        h.window->showFields();
        QCOMPARE(h.text("HminSpin"), shownNumber("50.0"));
        QCOMPARE(h.text("maloSpin"), shownNumber("0.00"));
        QCOMPARE(h.get<QLineEdit>("ltxEdit")->text(), QString("755911"));
    }
};

QTEST_MAIN(CrownfloodWindowTest)
#include "crownflood_window_test.moc"
