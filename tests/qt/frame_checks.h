// Shared pieces of the window tests: a window bound to a fresh app, and checks
// of the common frame's start state, the own fields and the tab order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QStringList>
#include <QTest>

#include "frame/qt/frame_window.h"
#include "frame/qt/help_window.h"
#include "frame/qt/window_host.h"
#include "core/textio.h"

namespace forest::qttest {

// One program's window over a fresh app, as runWindow builds it. Messages and
// failures are collected instead of shown in boxes.
template <typename App, typename Window>
struct Harness {
    qtview::WindowHost host;
    std::unique_ptr<App> app = std::make_unique<App>(host);
    std::unique_ptr<Window> window = std::make_unique<Window>(*app, host);
    QStringList messages;
    QStringList failures;

    Harness()
    {
        host.onMessage = [this](const QString& text, bool failure) { (failure ? failures : messages) << text; };
    }
    ~Harness()
    {
        window.reset();  // the window detaches from the host first
    }

    template <typename W = QWidget>
    W* get(const char* name) const
    {
        auto* w = qobject_cast<W*>(window->control(name));
        if (!w) qFatal("no control %s", name);
        return w;
    }
    // A click, and the handler it starts run to its end.
    void click(const char* name) const
    {
        get<QAbstractButton>(name)->click();
        QCoreApplication::processEvents();
    }
    QString text(const char* name) const { return get<QAbstractSpinBox>(name)->text(); }
};

// A click queued as the window system delivers it, to be handled when the
// program next takes events.
inline void postClick(QWidget* w)
{
    const QPointF at = QRectF(w->rect()).center();
    const QPointF global = w->mapToGlobal(at);
    QCoreApplication::postEvent(
        w, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        w, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

// A number as a field shows it: the user's decimal separator in place of '.'.
inline QString shownNumber(QString text)
{
    return text.replace('.', QChar(decimalSeparator()));
}

// The item of a radio group that is checked, or -1.
inline int checkedItem(const QWidget* group)
{
    const auto items = group->findChildren<QRadioButton*>(QString(), Qt::FindDirectChildrenOnly);
    for (int i = 0; i < items.size(); ++i)
        if (items[i]->isChecked()) return i;
    return -1;
}

// The named controls in the order of the window's focus chain, from the first
// name on; a focusable widget inside a control (a radio item, a spin box's
// editor) counts as that control.
inline QStringList tabSequence(const qtview::FrameWindow& window, const QStringList& names)
{
    QStringList sequence;
    QWidget* first = window.control(names.front().toLatin1().constData());
    QWidget* w = first;
    do {
        const bool control = w->parentWidget() == &window && names.contains(w->objectName());
        for (QWidget* up = w; (control || w->focusPolicy() & Qt::TabFocus) && up != &window; up = up->parentWidget()) {
            if (up->parentWidget() == &window && names.contains(up->objectName())) {
                if (sequence.isEmpty() || sequence.back() != up->objectName()) sequence << up->objectName();
                break;
            }
        }
        w = w->nextInFocusChain();
    } while (w != first && sequence.size() <= names.size() * 2);
    return sequence;
}

// The controls that forward Tab presses reach, from the first control of the
// order until focus comes back to it (a widget inside a control, the view in
// its panel, counts as the control).
inline QStringList tabWalk(qtview::FrameWindow& window, const QStringList& order)
{
    window.show();
    QApplication::setActiveWindow(&window);
    if (!QTest::qWaitForWindowActive(&window)) return {"window not active"};
    QWidget* first = window.control(order.front().toLatin1().constData());
    first->setFocus(Qt::TabFocusReason);
    QStringList walk;
    constexpr int PRESSES_PER_CONTROL = 8;  // the view's panel holds the view and its buttons
    for (int presses = 0; presses <= order.size() * PRESSES_PER_CONTROL; ++presses) {
        QWidget* w = QApplication::focusWidget();
        while (w && w->parentWidget() != &window) w = w->parentWidget();
        if (!w || (presses > 0 && w == first)) break;
        if (walk.isEmpty() || walk.back() != w->objectName()) walk << w->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    return walk;
}

// The window's tab order, and forward Tab presses from the first control
// reach every other one, the view in its panel included, through the memo
// without typing into it.
template <typename H>
void checkTabOrder(const H& h, const QStringList& order)
{
    QCOMPARE(tabSequence(*h.window, order), order);
    const QStringList walk = tabWalk(*h.window, order);
    QVERIFY2(walk == order, qPrintable(walk.join(' ')));
    QCOMPARE(h.template get<QPlainTextEdit>("Memo1")->toPlainText(), QString("sem se načte hlavičkový soubor"));
}

// Each named decimal field, set to its largest value, shows it whole.
template <typename H>
void checkWidestValuesFit(const H& h, const QStringList& names)
{
    h.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    for (const QString& name : names) {
        auto* box = h.template get<QDoubleSpinBox>(name.toLatin1().constData());
        const QString widest = box->locale().toString(box->maximum(), 'f', box->decimals());
        const auto* edit = box->template findChild<QLineEdit*>();
        QVERIFY2(edit->fontMetrics().horizontalAdvance(widest) + 4 <= edit->width(), qPrintable(name));
    }
}

// The texts the window shows that do not fit where they stand at the window's
// fixed size: a label whose wanted size exceeds its place, reaches the
// window's edge (where a slightly wider font cuts it) or runs into another
// control; a button or group box whose caption is wider than it. The status
// and note lines, which shorten their texts to fit, are left out.
inline QStringList clippedTexts(qtview::FrameWindow& window)
{
    constexpr int EDGE = 2;
    QStringList clipped;
    const QRect inside = window.rect().adjusted(EDGE, EDGE, -EDGE, -EDGE);
    const auto report = [&](const QWidget* w, const QString& text, const QString& why) {
        clipped << QString("%1 \"%2\" at %3,%4 %5x%6: %7")
                       .arg(w->objectName(), text)
                       .arg(w->x())
                       .arg(w->y())
                       .arg(w->width())
                       .arg(w->height())
                       .arg(why);
    };
    for (const QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window) || w->objectName() == "statusLine" || w->objectName() == "noteLine") continue;
        const QRect place(w->mapTo(&window, QPoint(0, 0)), w->size());
        if (const auto* label = qobject_cast<const QLabel*>(w)) {
            const QSize wanted = label->sizeHint();
            const QRect text(w->pos(), wanted);
            if (wanted.width() > w->width() || wanted.height() > w->height())
                report(w, label->text(), QString("wants %1x%2").arg(wanted.width()).arg(wanted.height()));
            if (!inside.contains(QRect(place.topLeft(), wanted))) report(w, label->text(), "at the window's edge");
            for (const QWidget* other : w->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (other != w && other->isVisibleTo(&window) && other->objectName() != "noteLine" &&
                    other->geometry().intersects(text))
                    report(w, label->text(), "runs into " + other->objectName());
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
            const int margin = qobject_cast<const QRadioButton*>(w)
                                   ? w->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
                                         w->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing)
                                   : w->style()->pixelMetric(QStyle::PM_ButtonMargin);
            if (w->fontMetrics().horizontalAdvance(button->text()) + margin > w->width())
                report(w, button->text(), "caption wider than the button");
            if (!inside.contains(place)) report(w, button->text(), "at the window's edge");
        } else if (const auto* group = qobject_cast<const QGroupBox*>(w)) {
            if (w->fontMetrics().horizontalAdvance(group->title()) + 8 > w->width() || !inside.contains(place))
                report(w, group->title(), "title wider than the box");
        }
    }
    return clipped;
}

template <typename H>
void checkNoTextClipped(const H& h)
{
    h.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    QCOMPARE(h.window->size(), QSize(700, 536));
    const QStringList clipped = clippedTexts(*h.window);
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("; ")));
}

inline QStringList helpLines(qtview::FrameWindow& window)
{
    auto* memo = window.helpWindow().findChild<QPlainTextEdit*>("Memo1");
    return memo->toPlainText().split('\n');
}

// The start state of the common frame, the same in all three programs.
template <typename H>
void checkFrameAtStart(const H& h, const QString& caption)
{
    QCOMPARE(h.window->windowTitle(), caption);
    QCOMPARE(h.window->size(), QSize(700, 536));
    QCOMPARE(h.window->minimumSize(), QSize(700, 536));  // it may grow, never shrink below
    QCOMPARE(h.text("SpinEdit1"), QString("400"));
    QCOMPARE(h.text("SpinEdit2"), QString("400"));
    QCOMPARE(checkedItem(h.get("filtrRadio")), 0);
    QCOMPARE(checkedItem(h.get("showRadio")), -1);
    QCOMPARE(h.template get<QGroupBox>("filtrRadio")->title(), QString("jádro filtru"));
    QCOMPARE(h.template get<QGroupBox>("showRadio")->title(), QString("co bude zobrazeno"));
    QCOMPARE(h.template get<QPlainTextEdit>("Memo1")->toPlainText(), QString("sem se načte hlavičkový soubor"));
    QCOMPARE(h.app->fields.Image1.width(), 0);  // the picture is empty
    QCOMPARE(h.window->view().geometry(), QRect(2, 2, 400, 400));
    QVERIFY(!h.window->helpWindow().isVisible());
    QCOMPARE(h.window->helpWindow().windowTitle(), QString("Nápověda"));
    QCOMPARE(h.window->helpWindow().size(), QSize(316, 360));

    const struct {
        const char* name;
        QRect geometry;
        const char* caption;
    } controls[] = {
        {"Panel1", {8, 8, 424, 424}, nullptr},
        {"Button1", {440, 8, 99, 25}, "Nahrát data"},
        {"Button2", {568, 8, 99, 25}, "Zobrazit"},
        {"SpinEdit1", {464, 42, 66, 23}, nullptr},
        {"SpinEdit2", {464, 72, 66, 23}, nullptr},
        {"showRadio", {568, 42, 123, 70}, nullptr},
        {"Button3", {440, 120, 99, 25}, "Filtrovat"},
        {"filtrRadio", {440, 152, 102, 128}, nullptr},
        {"Button15", {440, 424, 99, 25}, "Načíst HDR"},
        {"Memo1", {440, 456, 240, 71}, nullptr},
        {"Button6", {16, 456, 75, 33}, "Konec"},
        {"Button4", {120, 456, 90, 33}, "Nápověda"},
        {"davkaBtn", {250, 456, 160, 40}, "Dávkové zpracování"},
    };
    for (const auto& c : controls) {
        QCOMPARE(h.get(c.name)->geometry(), c.geometry);
        if (c.caption) QCOMPARE(h.template get<QAbstractButton>(c.name)->text(), QString(c.caption));
    }
    const char* labels[][2] = {{"Label26", "X"},  {"Label27", "Y"}, {"Label3", "Velikost pixelu"}, {"Label14", "m"},
                               {"Label8", "Levý horní roh"}, {"Label9", "E"}, {"Label10", "N"}};
    for (const auto& l : labels) QCOMPARE(h.template get<QLabel>(l[0])->text(), QString(l[1]));
}

// One decimal field at start: what it shows, its settings and where it stands.
struct DecimalCase {
    const char* name;
    const char* shown;
    double minimum, maximum, step;
    int decimals;
    QRect geometry;
};

template <typename H>
void checkDecimalFields(const H& h, const std::vector<DecimalCase>& cases)
{
    for (const DecimalCase& c : cases) {
        auto* box = h.template get<QDoubleSpinBox>(c.name);
        QCOMPARE(box->text(), shownNumber(c.shown));
        QCOMPARE(box->minimum(), c.minimum);
        QCOMPARE(box->maximum(), c.maximum);
        QCOMPARE(box->singleStep(), c.step);
        QCOMPARE(box->decimals(), c.decimals);
        QCOMPARE(box->geometry(), c.geometry);
    }
}

}  // namespace forest::qttest
