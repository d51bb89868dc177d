// The treespot window, and the behaviour of the common frame that all three
// windows share (loading through the dialogs, the view, the help window).
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QMimeData>
#include <QUrl>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include "frame/display.h"
#include "frame/qt/raster_view.h"
#include <optional>

#include "frame_checks.h"
#include "test_support.h"
#include "frame/qt/translations.h"
#include "treespot/qt/window.h"

using namespace forest;
using namespace forest::qttest;

namespace {

using TreespotHarness = Harness<treespot::TreespotApp, treespot::TreespotWindow>;

void writeRaster(const QString& path, const std::vector<float>& cells)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    for (const float v : cells) {
        unsigned char bytes[4];
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
        out.write(reinterpret_cast<const char*>(bytes), 4);
    }
}

double fieldValue(const treespot::TreespotFields& f, const std::string& name)
{
    if (name == "SpinEdit1") return f.SpinEdit1.get();
    if (name == "SpinEdit2") return f.SpinEdit2.get();
    if (name == "HminSpin") return f.HminSpin.get();
    if (name == "psSpin") return f.psSpin.get();
    if (name == "ltxSpin") return f.ltxSpin.get();
    return f.raloSpin.get();
}

int visibleHelpWindows()
{
    int count = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == "Nápověda") ++count;
    return count;
}

}  // namespace

class TreespotWindowTest : public QObject {
    Q_OBJECT

private slots:
    void startState()
    {
        TreespotHarness h;
        checkFrameAtStart(h, "Detekce stromů v ALS datech");
        if (QTest::currentTestFailed()) return;
        checkDecimalFields(h, {
                                  {"HminSpin", "6.0", 0.1, 50, 0.5, 1, {568, 176, 50, 23}},
                                  {"raloSpin", "0.10", 0, 1, 0.05, 2, {612, 264, 55, 23}},
                                  {"rslbSpin", "0.20", 0, 1, 0.05, 2, {612, 312, 55, 23}},
                                  {"rsmvSpin", "0.30", 0, 1, 0.05, 2, {612, 360, 55, 23}},
                                  {"psSpin", "0.4", 0, 99, 0.1, 1, {440, 312, 44, 23}},
                                  {"ltxSpin", "755910.811", 0, 999999, 1, 3, {440, 360, 90, 23}},
                                  {"ltySpin", "5489798.082", 0, 9999999, 1, 3, {440, 388, 90, 23}},
                              });
        const char* buttons[][2] = {{"Button5", "Maxima 3x3"},
                                    {"Button13", "Čistka maxim"},
                                    {"Button18", "Skutečné souř."},
                                    {"Button14", "Export do txt"}};
        for (const auto& b : buttons) QCOMPARE(h.get<QAbstractButton>(b[0])->text(), QString(b[1]));
        QCOMPARE(h.get("Button13")->geometry(), QRect(568, 216, 99, 25));
        QCOMPARE(h.get<QLabel>("Label12")->text(), QString("Slope Breaks"));
    }

    void noTextClipped()
    {
        TreespotHarness h;
        checkNoTextClipped(h);
    }

    void tabOrder()
    {
        TreespotHarness h;
        const QStringList order = {"Button1",  "Button2",  "Button3",  "SpinEdit1", "SpinEdit2", "filtrRadio",
                                   "Button5",  "HminSpin", "Memo1",    "Button13",  "Button14",  "Button15",
                                   "Button18", "raloSpin", "rslbSpin", "rsmvSpin",  "ltxSpin",   "ltySpin",
                                   "psSpin",   "Panel1",   "showRadio", "davkaBtn", "Button4",   "Button6"};
        checkTabOrder(h, order);
    }

    void narrowFieldsShowTwoDigits()
    {
        TreespotHarness h;
        checkWidestValuesFit(h, {"HminSpin", "raloSpin", "rslbSpin", "rsmvSpin", "psSpin", "ltxSpin", "ltySpin"});
    }

    void helpText()
    {
        TreespotHarness h;
        const QStringList lines = helpLines(*h.window);
        QCOMPARE(lines.size(), 52);
        QCOMPARE(lines[0], QString("V levé části je plocha pro zobrazení mezivýsledků."));
        QCOMPARE(lines[2], QString("Tlačítko \"Konec\" ukončí aplikaci."));
        QCOMPARE(lines[5], QString("Tlačítko \"Nahrát data\" spouští dialog pro výběr "));
        QCOMPARE(lines[49], QString("parametry pro analáýzu více souborů, případně "));
        QCOMPARE(lines[51], QString("prahů a vah."));
    }

    void helpPressedTwiceShowsOneWindow()
    {
        TreespotHarness h;
        h.window->show();
        h.click("Button4");
        h.click("Button4");
        QCOMPARE(visibleHelpWindows(), 1);

        // "Zavřít" hides it; the text keeps an edit for the next showing.
        auto* memo = h.window->helpWindow().findChild<QPlainTextEdit*>("Memo1");
        memo->appendPlainText("poznámka");
        h.window->helpWindow().findChild<QPushButton*>("Button1")->click();
        QCOMPARE(visibleHelpWindows(), 0);
        h.click("Button4");
        QCOMPARE(visibleHelpWindows(), 1);
        QCOMPARE(helpLines(*h.window).back(), QString("poznámka"));

        // "Konec" closes the main window, and the help window goes with it.
        h.click("Button6");
        QVERIFY(!h.window->isVisible());
        QCOMPARE(visibleHelpWindows(), 0);
    }

    void fieldsAreHeldToTheirRange()
    {
        TreespotHarness h;
        h.app->fields.SpinEdit1.set(10001);
        h.app->fields.SpinEdit2.set(-5);
        h.app->fields.HminSpin.set(0);
        h.app->fields.raloSpin.set(1.5);
        h.app->fields.ltxSpin.set(-1);
        h.window->showFields();
        QCOMPARE(h.text("SpinEdit1"), QString("10000"));
        QCOMPARE(h.text("SpinEdit2"), QString("0"));
        QCOMPARE(h.text("HminSpin"), shownNumber("0.1"));
        QCOMPARE(h.text("raloSpin"), shownNumber("1.00"));
        QCOMPARE(h.text("ltxSpin"), shownNumber("0.000"));
    }

    void decimalFieldKeepsItsExactValue()
    {
        TreespotHarness h;
        h.app->fields.HminSpin.set(2.75);
        h.window->showFields();
        QCOMPARE(h.text("HminSpin"), shownNumber("2.8"));
        // An edit of another field and a second showing leave the value exact.
        h.get<QDoubleSpinBox>("raloSpin")->setValue(0.5);
        h.window->showFields();
        QCOMPARE(h.app->fields.HminSpin.get(), 2.75);
        QCOMPARE(h.app->fields.raloSpin.get(), 0.5);
        // An edit in the widget itself is what the field then holds.
        h.get<QDoubleSpinBox>("HminSpin")->setValue(7.5);
        QCOMPARE(h.app->fields.HminSpin.get(), 7.5);
    }

    void decimalCommaUnderCzechSettings()
    {
        testutil::CzechLocale czech;
        if (!czech.available()) QSKIP("the Czech locale cannot be built here");
        TreespotHarness h;
        QCOMPARE(h.text("HminSpin"), QString("6,0"));
        QCOMPARE(h.text("ltxSpin"), QString("755910,811"));
        auto* ps = h.get<QDoubleSpinBox>("psSpin");
        ps->selectAll();
        QTest::keyClicks(ps, "2,5");
        QTest::keyClick(ps, Qt::Key_Return);
        QCOMPARE(h.app->fields.psSpin.get(), 2.5);
    }

    // Typed numbers under English and Czech settings: the point and the comma
    // alike; letters, out of range and too many decimals are refused, marked
    // and noted, and the field keeps its last good value, which is what a
    // handler then reads and what the field shows.
    void typedNumbers()
    {
        const struct {
            const char* field;
            const char* typed;
            double value;  // what a handler reads afterwards
            bool refused;
        } cases[] = {
            {"raloSpin", "0.25", 0.25, false},  {"raloSpin", "0,25", 0.25, false}, {"raloSpin", "0.2x", 0.1, true},
            {"raloSpin", "1.5", 0.1, true},     {"raloSpin", "0,125", 0.1, true},  {"psSpin", "12,5", 12.5, false},
            {"HminSpin", "abc", 6.0, true},     {"SpinEdit1", "12x5", 400, true},  {"SpinEdit1", "20000", 400, true},
            {"SpinEdit1", "250", 250, false},   {"SpinEdit2", "-1", 400, true},
        };
        for (const bool czech : {false, true}) {
            std::optional<testutil::CzechLocale> locale;
            if (czech) {
                locale.emplace();
                if (!locale->available()) QSKIP("the Czech locale cannot be built here");
            }
            for (const auto& c : cases) {
                const QString where = QString("%1 \"%2\" (%3)").arg(c.field, c.typed, czech ? "cs" : "en");
                TreespotHarness h;
                auto* box = h.get<QAbstractSpinBox>(c.field);
                box->selectAll();
                QTest::keyClicks(box, c.typed);
                QVERIFY2(box->property("refused").toBool() == c.refused, qPrintable(where));
                QCOMPARE(box->text(), QString(c.typed));  // never replaced while typed
                double read = -1;
                h.window->run([&] { read = fieldValue(h.app->fields, c.field); });
                QVERIFY2(read == c.value, qPrintable(where + QString(" read %1").arg(read)));
                QVERIFY2(!box->property("refused").toBool(), qPrintable(where));
                QString shown = box->text();
                QCOMPARE(QLocale::c().toDouble(shown.replace(',', '.')), c.value);
                const QString note = h.window->findChild<QLabel*>("noteLine")->text();
                QVERIFY2(note.isEmpty() != c.refused, qPrintable(where + ": " + note));
            }
        }
    }

    // Clicks made while a handler works are dropped, not replayed after it.
    void clicksDuringARunAreDropped()
    {
        TreespotHarness h;
        h.window->show();
        int clicks = 0;
        QObject::connect(h.get<QAbstractButton>("Button2"), &QAbstractButton::clicked, [&] { ++clicks; });
        bool disabledMeanwhile = false;
        h.window->run([&] {
            postClick(h.get("Button2"));
            h.host.progress("work", 0.5);  // the window takes its events here
            disabledMeanwhile = !h.get("Button2")->isEnabled() && !h.get("SpinEdit1")->isEnabled();
            // "Přerušit" is there for the mouse, under no other control.
            QWidget* cancel = h.get("cancelButton");
            QVERIFY(cancel->isVisible() && cancel->isEnabled());
            QCOMPARE(h.window->childAt(cancel->geometry().center()), cancel);
        });
        QApplication::processEvents();
        QVERIFY(disabledMeanwhile);
        QCOMPARE(clicks, 0);
        QVERIFY(h.get("Button2")->isEnabled());
        postClick(h.get("Button2"));  // after the run a click acts again
        QApplication::processEvents();
        QCOMPARE(clicks, 1);
    }

    // Closing the window during a run asks first; a yes stops the run, and the
    // window closes once it has stopped.
    void closingDuringARunAsksToCancel()
    {
        TreespotHarness h;
        h.window->show();
        QString question;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            question = box->text();
            box->button(QMessageBox::Yes)->click();
        });
        h.window->run([&] {
            h.window->close();
            QVERIFY(h.window->isVisible());  // not while it works
            h.host.progress("work", 0.5);
        });
        QVERIFY(!question.isEmpty());
        // The user knows why it stopped: no box says so again.
        QVERIFY(h.failures.isEmpty());
        QVERIFY(h.messages.isEmpty());
        QVERIFY(!h.window->isVisible());
    }

    // "Hotovo!" comes when the fields and the view show the batch's end.
    void windowIsUpToDateBeforeHotovo()
    {
        QTemporaryDir dir;
        const QString raster = dir.filePath("plocha.raw");
        writeRaster(raster, testutil::generatedRaster(30, 20, 3));
        const QString control = dir.filePath("davka.txt");
        std::ofstream(control.toStdString()) << "1\n" << raster.toStdString() << "\n30\n20\n0.5\n10\n20\n1\n"
                                             << "1\n7.5\n0.1\n0.2\n0.3\n" << dir.filePath("vrcholy.txt").toStdString() << "\n";
        TreespotHarness h;
        h.host.answerOpen = [&] { return std::optional<std::string>(control.toStdString()); };
        QString hminAtMessage, statusAtMessage, progressAtMessage;
        bool enabledAtMessage = false, cancelAtMessage = true;
        h.host.onMessage = [&](const QString& text, bool failure) {
            QVERIFY2(!failure, qPrintable(text));
            hminAtMessage = h.text("HminSpin");
            statusAtMessage = h.window->findChild<QLabel*>("statusLine")->text();
            progressAtMessage = h.window->progressLine();
            enabledAtMessage = h.get("davkaBtn")->isEnabled() && h.get("HminSpin")->isEnabled();
            cancelAtMessage = h.get("cancelButton")->isVisible();
        };
        h.click("davkaBtn");
        QCOMPARE(hminAtMessage, shownNumber("7.5"));
        QVERIFY(h.app->data.POCETLM > 0);
        QCOMPARE(statusAtMessage, QString("vrcholy %1").arg(h.app->data.POCETLM));
        // The window takes input again, and the bar shows the batch's last step whole.
        QVERIFY(enabledAtMessage);
        QVERIFY(!cancelAtMessage);
        QCOMPARE(progressAtMessage, QString("plocha.raw: analysis 1 of 1 (raster 1 of 1) – 100 %"));
        QVERIFY(!h.get("progressBar")->isVisible());
    }

    // The windows speak Czech under any settings (here the C library's
    // default): Qt's message boxes, standard buttons and file dialog as well
    // as the programs' own messages.
    void windowsSpeakCzech()
    {
        TreespotHarness h;
        h.host.answerOpen = [] { return std::optional<std::string>("/nonexistent/vysky.raw"); };
        const qtview::WindowLanguage language;
        const qtview::Translations& czech = language.translations();
        QVERIFY(czech.loaded());
        QVERIFY2(czech.qtLoaded(), "Qt's Czech translation (qtbase_cs.qm, Debian's qt6-translations-l10n) is missing");

        QMessageBox box(QMessageBox::Question, "", "", QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Yes)->text(), QString("&Ano"));
        QCOMPARE(box.button(QMessageBox::No)->text(), QString("&Ne"));
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QString("Zrušit"));

        // Qt's own file dialog, as the windows show it where the desktop offers none.
        QFileDialog dialog(h.window.get());
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        QCOMPARE(dialog.findChild<QLabel*>("lookInLabel")->text(), QString("Hledat v:"));
        QCOMPARE(dialog.findChild<QLabel*>("fileTypeLabel")->text(), QString("Soubory typu:"));
        const auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
        QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), QString("&Otevřít"));
        QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QString("Zrušit"));
        QCOMPARE(QCoreApplication::translate("QAbstractFileIconProvider", "Folder", "All other platforms"),
                 QString("Složka"));
        // The file dialog's file types, from the system's list of them (shared-mime-info).
        QCOMPARE(QMimeDatabase().mimeTypeForName("text/plain").comment(), QString("prostý textový dokument"));
        // The decimal fields keep the separator of the settings.
        QCOMPARE(h.text("raloSpin"), shownNumber("0.10"));

        h.click("Button1");
        QCOMPARE(h.failures.size(), 1);
        QVERIFY2(h.failures[0].startsWith("\"/nonexistent/vysky.raw\": soubor rastru nelze otevřít"), qPrintable(h.failures[0]));
    }

    // The command line follows the settings: under Czech ones the programs'
    // messages and Qt's own texts are Czech, under others both stay English.
    void czechTranslation()
    {
        TreespotHarness h;
        const std::string missing = "/nonexistent/vysky.raw";
        h.host.answerOpen = [&] { return std::optional<std::string>(missing); };
        {
            const qtview::Translations czech(QLocale(QLocale::Czech, QLocale::CzechRepublic));
            QVERIFY(czech.loaded());
            h.click("Button1");
            QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Zrušit"));
        }
        {
            const qtview::Translations english(QLocale(QLocale::English, QLocale::UnitedKingdom));
            QVERIFY(!english.loaded());
            h.click("Button1");
            QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Cancel"));
        }
        QCOMPARE(h.failures.size(), 2);
        QVERIFY2(h.failures[0].startsWith("\"/nonexistent/vysky.raw\": soubor rastru nelze otevřít"), qPrintable(h.failures[0]));
        QVERIFY2(h.failures[1].startsWith("\"/nonexistent/vysky.raw\": cannot open the raster file"), qPrintable(h.failures[1]));
    }

    void widgetEditsReachTheFields()
    {
        TreespotHarness h;
        h.get<QSpinBox>("SpinEdit1")->setValue(123);
        QCOMPARE(h.app->fields.SpinEdit1.get(), 123);
        h.get("filtrRadio")->findChildren<QRadioButton*>()[3]->click();
        QCOMPARE(h.app->fields.filtrRadio.index, 3);
        h.get<QPlainTextEdit>("Memo1")->setPlainText("a\nb");
        QVERIFY((h.app->fields.Memo1.lines == std::vector<std::string>{"a", "b"}));
    }

    void loadThenShow()
    {
        QTemporaryDir dir;
        const QString raster = dir.filePath("vysky.raw");
        std::vector<float> cells(12);
        for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<float>(i) * 10.0f;
        writeRaster(raster, cells);

        TreespotHarness h;
        h.host.answerOpen = [&] { return std::optional<std::string>(raster.toStdString()); };
        h.get<QSpinBox>("SpinEdit1")->setValue(4);
        h.get<QSpinBox>("SpinEdit2")->setValue(3);
        h.click("Button1");
        QVERIFY2(h.failures.isEmpty(), qPrintable(h.failures.join('\n')));
        QCOMPARE(h.app->data.NX, 4);
        QCOMPARE(h.app->data.NY, 3);
        QVERIFY(h.app->data.OBR1 == cells);
        QCOMPARE(checkedItem(h.get("showRadio")), 0);
        // Drawn at once, as "Zobrazit" draws the source raster.
        QCOMPARE(h.app->fields.Image1.width(), 4);
        const std::vector<Rgb16> loaded = h.app->fields.Image1.pixels();
        h.click("Button2");
        QVERIFY(h.app->fields.Image1.pixels() == loaded);
        QCOMPARE(h.app->fields.Image1.width(), 4);
        QCOMPARE(h.app->fields.Image1.height(), 3);
        const QImage shown = h.window->view().rendered();
        QCOMPARE(shown.pixel(0, 0), qRgb(0, 0, 0));
        QCOMPARE(shown.pixel(3, 2), qRgb(255, 255, 255));

        // The status line under the view: the cell under the mouse with its
        // map place (cell centre, from "Velikost pixelu" and the corner) and
        // heights, and the number of tops.
        h.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
        QTest::mouseMove(h.window->view().viewport(), QPoint(2, 1));
        QCOMPARE(h.window->statusText(),
                 shownNumber("x 2  y 1   E 755911.81  N 5489797.48   60.00 / – m   vrcholy 0"));

        // The line under the view is never cut: with large numbers it is
        // shortened to fit, keeping the counts, at the default width and
        // after the window was wider.
        h.app->fields.ltxSpin.set(999999.999);
        h.app->fields.ltySpin.set(9999999.999);
        h.app->data.POCETLM = 9999;
        h.window->dataReplaced(Replaced::Maxima);  // as a detection reports them
        for (const int width : {700, 1000, 700}) {
            h.window->resize(width, 536);
            QTest::mouseMove(h.window->view().viewport(), QPoint(3, 2));
            auto* status = h.window->findChild<QLabel*>("statusLine");
            QVERIFY2(status->fontMetrics().horizontalAdvance(status->text()) <= status->width(), qPrintable(status->text()));
            QVERIFY2(status->text().endsWith("vrcholy 9999"), qPrintable(status->text()));
            QVERIFY2(status->text().startsWith("x 3"), qPrintable(status->text()));
        }
    }

    // Zoom and pan show the picture's own pixels, one cell a block of screen
    // pixels, and never change the picture; the window grows with its view.
    void zoomPanAndAWiderWindow()
    {
        TreespotHarness h;
        Picture& picture = h.app->fields.Image1;
        picture.setSize(50, 40);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 50; ++x) picture.setPixel(x, y, fromRgb8(static_cast<std::uint8_t>(5 * x), static_cast<std::uint8_t>(6 * y), 7));
        const std::vector<Rgb16> before = picture.pixels();
        h.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
        h.window->showPicture();
        qtview::RasterView& view = h.window->view();
        const auto pictureAt = [&](int x, int y) {
            const Rgb16 c = picture.pixel(x, y);
            return qRgb(c.r >> 8, c.g >> 8, c.b >> 8);
        };
        QCOMPARE(view.rendered().pixel(49, 39), pictureAt(49, 39));

        view.zoomTo(4.0, QPointF(0, 0));
        QImage zoomed = view.rendered();
        for (const QPoint cell : {QPoint(0, 0), QPoint(7, 3), QPoint(49, 39)})
            for (int dy = 0; dy < 4; ++dy)
                for (int dx = 0; dx < 4; ++dx)
                    QCOMPARE(zoomed.pixel(4 * cell.x() + dx, 4 * cell.y() + dy), pictureAt(cell.x(), cell.y()));
        // The wheel zooms around the cursor: the cell under it stays there
        // (once the picture is larger than the view).
        view.zoomTo(16.0, QPointF(0, 0));
        int x = 0, y = 0;
        QVERIFY(view.cellAt(QPointF(101, 61), x, y));
        view.zoomBy(2, QPointF(101, 61));
        int x2 = 0, y2 = 0;
        QVERIFY(view.cellAt(QPointF(101, 61), x2, y2));
        QCOMPARE(QPoint(x2, y2), QPoint(x, y));
        view.fit();
        QCOMPARE(view.zoom(), 8.0);  // 400 / 50
        view.zoomTo(0.25, QPointF(0, 0));
        QCOMPARE(view.rendered().pixel(11, 9), pictureAt(46, 38));

        // A mark over each top of the list: at first when zoomed out, then
        // always, then never (the tool button steps through them); the
        // picture's red cells stay as they are.
        auto& data = h.app->data;
        const QImage withoutTops = view.rendered();
        data.LMLIST[0].X = 20;
        data.LMLIST[0].Y = 20;
        data.POCETLM = 1;
        QVERIFY(view.rendered() != withoutTops);
        view.zoomTo(4.0, QPointF(0, 0));
        const QImage zoomedIn = view.rendered();
        data.POCETLM = 0;
        QVERIFY(view.rendered() == zoomedIn);
        data.POCETLM = 1;
        auto* marks = h.window->findChild<QToolButton*>("showTops");
        marks->click();
        QCOMPARE(view.topMarks(), qtview::TopMarks::Always);
        QVERIFY(view.rendered() != zoomedIn);
        marks->click();
        QCOMPARE(view.topMarks(), qtview::TopMarks::Never);
        view.zoomTo(0.25, QPointF(0, 0));
        QVERIFY(view.rendered() == withoutTops);
        QVERIFY(picture.pixels() == before);

        h.window->resize(900, 700);
        QCOMPARE(h.window->view().size(), QSize(600, 564));
        QCOMPARE(h.get("Button2")->geometry(), QRect(768, 8, 99, 25));
        QCOMPARE(h.get("Button6")->geometry(), QRect(16, 620, 75, 33));
        QCOMPARE(h.get("Memo1")->geometry(), QRect(640, 620, 240, 71));
        QCOMPARE(h.get("Panel1")->geometry(), QRect(8, 8, 624, 588));
    }

    // Each arrow key, Page key or wheel notch steps a decimal field once, in
    // its direction, from the value shown: also right after focusing, after a
    // change of direction, and from a typed text not yet taken.
    void spinFieldsStepOncePerKeyOrNotch()
    {
        const auto wheel = [](QWidget* w, int notches) {
            const QPointF at = QRectF(w->rect()).center();
            QWheelEvent event(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(w, &event);
        };
        const struct {
            const char* field;
            const char* typed;  // before the steps; nullptr: none
            std::vector<int> steps;  // +1/-1 a key, +2/-2 a wheel notch, +10/-10 a Page key
            QStringList shown;  // after each step, with a point for the separator
        } cases[] = {
            {"raloSpin", nullptr, {1, 1, 1, -1, -1, -1}, {"0.15", "0.20", "0.25", "0.20", "0.15", "0.10"}},
            {"raloSpin", nullptr, {2, 2, -2}, {"0.15", "0.20", "0.15"}},
            {"raloSpin", "0,3", {1}, {"0.35"}},
            {"raloSpin", "0.3", {-2}, {"0.25"}},
            {"raloSpin", "0.2x", {1}, {"0.15"}},  // a refused text: from the last good value
            {"raloSpin", nullptr, {10, 1, -1}, {"0.60", "0.65", "0.60"}},
            {"HminSpin", nullptr, {1, -1, -1}, {"6.5", "6.0", "5.5"}},
            {"ltxSpin", nullptr, {1, -1}, {"755911.811", "755910.811"}},
        };
        for (const auto& c : cases) {
            TreespotHarness h;
            h.window->show();
            QVERIFY(QTest::qWaitForWindowActive(h.window.get()));
            auto* box = h.get<QDoubleSpinBox>(c.field);
            box->setFocus(Qt::TabFocusReason);
            if (c.typed) {
                box->selectAll();
                QTest::keyClicks(box, c.typed);
            }
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                const int step = c.steps[i];
                if (step == 1 || step == -1) QTest::keyClick(box, step > 0 ? Qt::Key_Up : Qt::Key_Down);
                if (step == 2 || step == -2) wheel(box, step / 2);
                if (step == 10 || step == -10) QTest::keyClick(box, step > 0 ? Qt::Key_PageUp : Qt::Key_PageDown);
                const QString where = QString("%1 %2 step %3").arg(c.field, c.typed ? c.typed : "").arg(i);
                QCOMPARE(box->text(), shownNumber(c.shown[static_cast<int>(i)]));
                QVERIFY2(fieldValue(h.app->fields, c.field) == QLocale::c().toDouble(c.shown[static_cast<int>(i)]),
                         qPrintable(where));
                QVERIFY2(!box->property("refused").toBool(), qPrintable(where));
            }
        }
    }

    // A raster of another size replaces the picture: the view shows the new
    // raster whole, and the tops found on the raster before are neither
    // marked nor counted until tops are found again.
    void aNewRasterReplacesThePictureAndItsTops()
    {
        QTemporaryDir dir;
        const QString large = dir.filePath("velky.raw");
        const QString small = dir.filePath("maly.raw");
        writeRaster(large, testutil::generatedRaster(60, 50, 3));
        std::vector<float> ramp(12 * 8);
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
        writeRaster(small, ramp);
        TreespotHarness h;
        h.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
        QString next;
        h.host.answerOpen = [&] { return std::optional<std::string>(next.toStdString()); };
        qtview::RasterView& view = h.window->view();

        next = large;
        h.app->fields.SpinEdit1.set(60);
        h.app->fields.SpinEdit2.set(50);
        h.click("Button1");
        h.click("Button3");
        h.click("Button5");
        QVERIFY(h.app->data.POCETLM > 0);
        view.zoomTo(3.0, QPointF(0, 0));
        QVERIFY(h.window->statusText().contains("vrcholy"));

        next = small;
        h.app->fields.SpinEdit1.set(12);
        h.app->fields.SpinEdit2.set(8);
        h.click("Button1");
        QVERIFY2(h.failures.isEmpty(), qPrintable(h.failures.join('\n')));
        const Picture& picture = h.app->fields.Image1;
        QCOMPARE(QSize(picture.width(), picture.height()), QSize(12, 8));
        QCOMPARE(view.zoom(), 1.0);  // shown whole from its corner
        const QImage shown = view.rendered();
        QCOMPARE(shown.pixel(0, 0), qRgb(0, 0, 0));
        QCOMPARE(shown.pixel(11, 7), qRgb(255, 255, 255));
        const QRgb background = shown.pixel(30, 30);
        QCOMPARE(shown.pixel(12, 0), background);  // nothing of the larger raster beside it
        QCOMPARE(shown.pixel(0, 8), background);
        QVERIFY(!h.window->statusText().contains("vrcholy"));
        view.zoomTo(0.5, QPointF(0, 0));
        view.setTopMarks(qtview::TopMarks::Always);
        const QImage unmarked = view.rendered();
        view.setTopMarks(qtview::TopMarks::Never);
        QVERIFY(view.rendered() == unmarked);  // the old tops are not marked

        // Filtering shows the filtered raster, as the choice then says.
        h.click("Button3");
        QCOMPARE(checkedItem(h.get("showRadio")), 1);
        Picture filtered;
        drawGrey(h.app->data.OBR2, 12, 8, filtered);
        QVERIFY(picture.pixels() == filtered.pixels());

        // An empty raster (X = 0) empties the view and says so.
        h.app->fields.SpinEdit1.set(0);
        h.click("Button1");
        QCOMPARE(picture.width(), 0);
        QVERIFY(!h.window->findChild<QLabel*>("noteLine")->text().isEmpty());
    }

    // The progress bar shows one line that fits it, also when narrow: what is
    // in hand is cut first, the batch's "analysis k of n" and the percentage
    // stay; a step without a fraction shows its text on the busy bar.
    void progressIsOneLineThatFits()
    {
        TreespotHarness h;
        h.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
        auto* bar = h.get<QProgressBar>("progressBar");
        const QString step = "chm.bin: analysis 2 of 5 (raster 1 of 3)";
        const QString what = "Region growing: 9612 of 9662 crowns finished";
        h.window->showProgress(step, {}, -1.0);
        QCOMPARE(h.window->progressLine(), step);
        for (const int width : {600, 310, 240}) {
            bar->resize(width, bar->height());
            h.window->showProgress(step, what, 0.995);
            const QString line = h.window->progressLine();
            QVERIFY2(bar->fontMetrics().horizontalAdvance(line) <= width - 8, qPrintable(line));
            QVERIFY2(!line.contains('\n'), qPrintable(line));
            QVERIFY2(line.endsWith("99 %"), qPrintable(line));
            QVERIFY2(line.contains("analysis 2 of 5 (raster 1 of 3)"), qPrintable(line));
            if (width == 600) QCOMPARE(line, step + " – " + what + " – 99 %");
        }
    }

    // A raster file dropped on the right-hand side is loaded as one dropped
    // on the view, with the size in "X" and "Y".
    void aFileDroppedOnTheWindowIsLoaded()
    {
        QTemporaryDir dir;
        const QString raster = dir.filePath("vysky.raw");
        writeRaster(raster, std::vector<float>(6, 1.0f));
        TreespotHarness h;
        h.app->fields.SpinEdit1.set(3);
        h.app->fields.SpinEdit2.set(2);
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(raster)});
        const QPointF at(600, 300);  // beside the fields, off the view
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(h.window.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(h.window.get(), &drop);
        QCoreApplication::processEvents();
        QVERIFY2(h.failures.isEmpty(), qPrintable(h.failures.join('\n')));
        QCOMPARE(h.app->data.NX, 3);
        QCOMPARE(h.app->data.OBR1.size(), std::size_t{6});
    }

    void cancelledDialogsChangeNothing()
    {
        TreespotHarness h;
        h.host.answerOpen = [] { return std::optional<std::string>(); };
        h.click("Button1");
        h.click("Button15");
        QCOMPARE(h.app->data.NX, 0);
        QVERIFY(h.app->data.OBR1.empty());
        QCOMPARE(checkedItem(h.get("showRadio")), -1);
        QCOMPARE(h.get<QPlainTextEdit>("Memo1")->toPlainText(), QString("sem se načte hlavičkový soubor"));
        QVERIFY(h.failures.isEmpty());
    }

    void headerTextAndFailedLoad()
    {
        QTemporaryDir dir;
        const QString header = dir.filePath("vysky.hdr");
        std::ofstream(header.toStdString()) << "samples = 4\r\nlines = 3\r\n";
        TreespotHarness h;
        h.host.answerOpen = [&] { return std::optional<std::string>(header.toStdString()); };
        h.click("Button15");
        QCOMPARE(h.get<QPlainTextEdit>("Memo1")->toPlainText(), QString("samples = 4\nlines = 3"));

        // A file that is not there: the error is shown, nothing changes, and the
        // window goes on.
        const std::string missing = dir.filePath("chybi.raw").toStdString();
        h.host.answerOpen = [&] { return std::optional<std::string>(missing); };
        h.click("Button1");
        QCOMPARE(h.failures.size(), 1);
        QVERIFY(h.failures[0].contains("chybi.raw"));
        QCOMPARE(h.app->data.NX, 0);
        QCOMPARE(checkedItem(h.get("showRadio")), -1);
    }
};

QTEST_MAIN(TreespotWindowTest)
#include "treespot_window_test.moc"
