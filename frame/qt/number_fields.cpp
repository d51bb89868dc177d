#include "frame/qt/number_fields.h"

#include <cmath>

#include <QCoreApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QRegularExpression>

#include "core/textio.h"

namespace forest::qtview {

namespace {

// Numbers in a note as the field shows them: the user's separator.
QString shownBound(double value, int decimals)
{
    QString text = QString::number(value, 'f', decimals);
    return text.replace('.', QChar(decimalSeparator()));
}

TypedNumber refused(const QString& problem)
{
    return {std::nullopt, problem};
}

}  // namespace

TypedNumber readTypedInteger(const QString& text, int minimum, int maximum)
{
    static const QRegularExpression integer(R"(^\s*[+-]?\d+\s*$)");
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return refused(QCoreApplication::translate("forest", "the field is empty"));
    if (!integer.match(text).hasMatch()) return refused(QCoreApplication::translate("forest", "\"%1\" is not a whole number").arg(trimmed));
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok);
    if (!ok || value < minimum || value > maximum)
        return refused(QCoreApplication::translate("forest", "%1 lies outside %2 to %3").arg(trimmed).arg(minimum).arg(maximum));
    return {static_cast<double>(value), {}};
}

TypedNumber readTypedDecimal(const QString& text, double minimum, double maximum, int decimals)
{
    // No field has thousands groups, so a point and a comma both mean the
    // decimal separator.
    static const QRegularExpression decimal(R"(^\s*([+-]?)(\d*)(?:[.,](\d*))?\s*$)");
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return refused(QCoreApplication::translate("forest", "the field is empty"));
    const QRegularExpressionMatch m = decimal.match(text);
    if (!m.hasMatch() || (m.captured(2).isEmpty() && m.captured(3).isEmpty()))
        return refused(QCoreApplication::translate("forest", "\"%1\" is not a number").arg(trimmed));
    if (m.captured(3).size() > decimals)
        return refused(QCoreApplication::translate("forest", "%1 has too many decimals: the field takes %2 at most").arg(trimmed).arg(decimals));
    const QString plain = m.captured(1) + (m.captured(2).isEmpty() ? QString("0") : m.captured(2)) + '.' +
                          (m.captured(3).isEmpty() ? QString("0") : m.captured(3));
    bool ok = false;
    const double value = QLocale::c().toDouble(plain, &ok);
    if (!ok || value < minimum || value > maximum) {
        return refused(QCoreApplication::translate("forest", "%1 lies outside %2 to %3")
                           .arg(trimmed, shownBound(minimum, decimals), shownBound(maximum, decimals)));
    }
    return {value, {}};
}

void markRefused(QWidget* field, bool refused)
{
    QPalette palette = field->parentWidget() ? field->parentWidget()->palette() : QPalette();
    if (refused) palette.setColor(QPalette::Base, QColor(255, 200, 200));
    field->setPalette(palette);
    field->setProperty("refused", refused);
}

// ---- integer fields

IntegerSpinBox::IntegerSpinBox(NoteSink note, QWidget* parent) : QSpinBox(parent), note_(std::move(note))
{
    // The field takes a typed number when the typing ends (Enter, focus
    // leaves, a button is pressed), not each number on the way.
    setKeyboardTracking(false);
    connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) { judge(text); });
}

QValidator::State IntegerSpinBox::validate(QString& text, int&) const
{
    // Whatever is typed stays in the field; only a good number is taken.
    return readTypedInteger(text, minimum(), maximum()).value ? QValidator::Acceptable : QValidator::Intermediate;
}

int IntegerSpinBox::valueFromText(const QString& text) const
{
    const auto typed = readTypedInteger(text, minimum(), maximum());
    return typed.value ? static_cast<int>(*typed.value) : value();
}

void IntegerSpinBox::judge(const QString& text)
{
    const TypedNumber typed = readTypedInteger(text, minimum(), maximum());
    marked_ = !typed.value;
    markRefused(this, marked_);
    if (note_) note_(typed.problem, false);
}

void IntegerSpinBox::settle()
{
    const TypedNumber typed = readTypedInteger(text(), minimum(), maximum());
    if (!typed.value && note_)
        note_(QCoreApplication::translate("forest", "%1; the field keeps %2").arg(typed.problem).arg(value()), true);
    interpretText();
    marked_ = false;
    markRefused(this, false);
}

void IntegerSpinBox::focusOutEvent(QFocusEvent* event)
{
    settle();
    QSpinBox::focusOutEvent(event);
}

// ---- decimal fields

DecimalSpinBox::DecimalSpinBox(const DecimalField& field, NoteSink note, QWidget* parent)
    : QDoubleSpinBox(parent), field_(field), note_(std::move(note))
{
    QFont narrow = font();
    narrow.setStretch(QFont::Condensed);
    setFont(narrow);
    setKeyboardTracking(false);
    connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) { judge(text); });
}

QValidator::State DecimalSpinBox::validate(QString& text, int&) const
{
    return readTypedDecimal(text, minimum(), maximum(), decimals()).value ? QValidator::Acceptable
                                                                          : QValidator::Intermediate;
}

double DecimalSpinBox::valueFromText(const QString& text) const
{
    const auto typed = readTypedDecimal(text, minimum(), maximum(), decimals());
    return typed.value ? *typed.value : value();
}

// The widget holds the field's value rounded to its decimals, but shows the
// field's own text, whose halves go to the even digit (0.125 in a two-decimal
// field shows 0.12, as the field's text says).
QString DecimalSpinBox::textFromValue(double value) const
{
    // Only the field's own value rounded is shown by its text: a new value on
    // its way to the field (a step) is shown as itself.
    const double halfDigit = 0.5 * std::pow(10.0, -decimals());
    if (value == this->value() && field_.get() != value && std::abs(field_.get() - value) <= halfDigit * (1.0 + 1e-9))
        return QString::fromStdString(field_.shown());
    return QDoubleSpinBox::textFromValue(value);
}

void DecimalSpinBox::stepBy(int steps)
{
    const TypedNumber typed = readTypedDecimal(text(), minimum(), maximum(), decimals());
    const double from = typed.value ? *typed.value : value();
    const bool allSelected = lineEdit()->hasSelectedText() && lineEdit()->selectedText() == lineEdit()->text();
    // setValue holds the sum to the range and rounds it to the decimals
    // (0.1 + 0.05 is 0.15, not 0.15000000000000002).
    setValue(from + steps * singleStep());
    // The widget may have held this value already while a refused text or a
    // rounded one was shown: the field and the text follow in any case.
    if (value() != field_.get()) emit valueChanged(value());
    lineEdit()->setText(textFromValue(value()));
    if (allSelected) selectAll();
    judge(text());
}

void DecimalSpinBox::judge(const QString& text)
{
    const TypedNumber typed = readTypedDecimal(text, minimum(), maximum(), decimals());
    marked_ = !typed.value;
    markRefused(this, marked_);
    if (note_) note_(typed.problem, false);
}

void DecimalSpinBox::settle()
{
    const TypedNumber typed = readTypedDecimal(text(), minimum(), maximum(), decimals());
    if (!typed.value && note_)
        note_(QCoreApplication::translate("forest", "%1; the field keeps %2").arg(typed.problem, QString::fromStdString(field_.shown())), true);
    interpretText();
    marked_ = false;
    markRefused(this, false);
}

void DecimalSpinBox::focusOutEvent(QFocusEvent* event)
{
    settle();
    QDoubleSpinBox::focusOutEvent(event);
}

}  // namespace forest::qtview
