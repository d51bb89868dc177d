// The crownflood window: its own controls, tab order and help text, and
// saving a result over an existing one.
#include <filesystem>
#include <fstream>

#include <QLineEdit>

#include "crownflood/qt/window.h"
#include "frame_checks.h"
#include "test_support.h"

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

    void noTextClipped()
    {
        CrownfloodHarness h;
        checkNoTextClipped(h);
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

    // "Uložit výsledek" over an existing pair asks first; a chosen data or
    // header file names the pair by its base; a saved pair is confirmed.
    void savingAsksBeforeReplacing()
    {
        testutil::TempDir dir;
        CrownfloodHarness h;
        auto& d = h.app->data;
        d.NX = 3;
        d.NY = 2;
        d.OBR1.assign(6, 10.0f);
        d.OBR2 = d.OBR1;
        d.SEGMPOLE = {1, 1, 2, 1, 2, 2};
        const std::string base = dir.file("koruny");
        QStringList questions;
        bool replace = false;
        h.host.answerReplace = [&](const QString& question) {
            questions << question;
            return replace;
        };
        QString note;
        const auto save = [&](const std::string& chosen) {
            h.host.answerSave = [chosen] { return std::optional<std::string>(chosen); };
            h.click("Button8");
            note = h.window->findChild<QLabel*>("noteLine")->text();
        };

        save(base);  // a new pair: no question
        QVERIFY(questions.isEmpty());
        QVERIFY2(note.contains("koruny.dat") && note.contains("koruny.hdr"), qPrintable(note));
        const std::string written = testutil::readBytes(base + ".dat");

        d.SEGMPOLE = {2, 2, 2, 1, 1, 1};
        save(base + ".dat");  // the existing data file chosen: asked, and "Ne" keeps it
        QCOMPARE(questions.size(), 1);
        QVERIFY2(questions[0].contains("koruny.dat, koruny.hdr"), qPrintable(questions[0]));
        QCOMPARE(testutil::readBytes(base + ".dat"), written);
        QVERIFY(note.isEmpty());

        replace = true;  // "Ano": replaced under the base name
        save(base + ".hdr");
        QCOMPARE(questions.size(), 2);
        QVERIFY(testutil::readBytes(base + ".dat") != written);
        QVERIFY(!std::filesystem::exists(base + ".hdr.dat"));
        QVERIFY(!std::filesystem::exists(base + ".dat.dat"));
        QVERIFY(h.failures.isEmpty());
    }

    // A batch on a raster of another size leaves the view with that raster's
    // crowns alone, the picture of the raster before gone.
    void aBatchReplacesThePicture()
    {
        testutil::TempDir dir;
        const std::string raster = dir.file("plocha.raw");
        const Raster cells = testutil::generatedRaster(12, 8, 4);
        std::ofstream(raster, std::ios::binary)
            .write(reinterpret_cast<const char*>(cells.data()), static_cast<std::streamsize>(cells.size() * sizeof(float)));
        const std::string tops = dir.file("vrcholy.txt");
        testutil::writeText(tops, "h\r\n3\t3\t\r\n8\t4\t\r\n");
        const std::string control = dir.file("davka.txt");
        testutil::writeText(control, "1\n" + raster + "\n12\n8\n0.4\n755910.811\n5489798.082\n" + tops + "\n1\n0\n0.1\n0.3\n" +
                                         dir.file("koruny") + "\n");
        CrownfloodHarness h;
        h.app->fields.Image1.setSize(40, 30);  // the picture of an earlier, larger raster
        h.window->showPicture();
        h.host.answerOpen = [&] { return std::optional<std::string>(control); };
        h.click("davkaBtn");
        QVERIFY2(h.failures.isEmpty(), qPrintable(h.failures.join('\n')));
        QCOMPARE(h.messages, QStringList{"Hotovo!"});
        QCOMPARE(QSize(h.app->fields.Image1.width(), h.app->fields.Image1.height()), QSize(12, 8));
        QVERIFY(h.window->statusText().contains("koruny"));
    }
};

QTEST_MAIN(CrownfloodWindowTest)
#include "crownflood_window_test.moc"
