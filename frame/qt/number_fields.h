// The spin fields of the windows. A typed number is never changed silently:
// a decimal field takes the point and the comma alike as its separator; a text
// that is not a number of the field (letters, out of range, more decimals than
// the field shows) stays as typed and the field is marked, a note tells why,
// and when the field loses focus it shows its last good value again, which is
// the value the handlers read.
#pragma once

#include <functional>
#include <optional>

#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QString>

#include "frame/fields.h"

namespace forest::qtview {

// Receives the short note about a refused text (empty: nothing to say);
// lasting: the field has just gone back to its last good value, which the
// note explains, so it should outlast the click that caused it.
using NoteSink = std::function<void(const QString& text, bool lasting)>;

// The verdict on a typed text: the value, or why there is none.
struct TypedNumber {
    std::optional<double> value;
    QString problem;  // empty when value is set
};
TypedNumber readTypedInteger(const QString& text, int minimum, int maximum);
TypedNumber readTypedDecimal(const QString& text, double minimum, double maximum, int decimals);

class IntegerSpinBox : public QSpinBox {
    Q_OBJECT
public:
    IntegerSpinBox(NoteSink note, QWidget* parent);
    // A refused text is noted and the last good value shown again.
    void settle();
    bool marked() const { return marked_; }

protected:
    QValidator::State validate(QString& text, int& pos) const override;
    int valueFromText(const QString& text) const override;
    void fixup(QString&) const override {}
    void focusOutEvent(QFocusEvent* event) override;

private:
    void judge(const QString& text);
    NoteSink note_;
    bool marked_ = false;
};

class DecimalSpinBox : public QDoubleSpinBox {
    Q_OBJECT
public:
    DecimalSpinBox(const DecimalField& field, NoteSink note, QWidget* parent);
    void settle();
    bool marked() const { return marked_; }

protected:
    QValidator::State validate(QString& text, int& pos) const override;
    double valueFromText(const QString& text) const override;
    QString textFromValue(double value) const override;
    void fixup(QString&) const override {}
    void focusOutEvent(QFocusEvent* event) override;
    // An arrow, Up/Down, Page keys or a wheel notch: one step from the value
    // the field shows (or, when the text is refused, its last good value).
    void stepBy(int steps) override;

private:
    void judge(const QString& text);
    const DecimalField& field_;
    NoteSink note_;
    bool marked_ = false;
};

// Marks a field whose text is refused (a light red background).
void markRefused(QWidget* field, bool refused);

}  // namespace forest::qtview
