// The window fields as plain values. A value set from code is held to the
// field's range and otherwise kept exactly; the number of decimals governs only
// what a window shows. Handlers read these fields, never the widgets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace forest {

struct IntField {
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t value = 0;

    void set(std::int64_t v) { value = static_cast<std::int32_t>(v < minimum ? minimum : (v > maximum ? maximum : v)); }
    std::int32_t get() const { return value; }
};

struct DecimalField {
    double minimum = 0.0;
    double maximum = 0.0;
    double increment = 1.0;
    int decimals = 2;
    double value = 0.0;

    void set(double v) { value = v < minimum ? minimum : (v > maximum ? maximum : v); }
    double get() const { return value; }
    // The value as the window shows it, with the user's decimal separator.
    std::string shown() const;
};

struct RadioGroup {
    std::vector<std::string> items;
    int index = -1;  // -1: no item selected

    void select(int i) { index = i; }
};

struct TextField {
    std::string text;
};

struct MemoField {
    std::vector<std::string> lines;
};

}  // namespace forest
