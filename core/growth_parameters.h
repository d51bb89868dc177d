// The parameters of the region growing and the one table of their fields:
// crowngrow's window fields, crownmap's options and the parameters in its
// plan and run files all take their names, ranges and defaults from it.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace forest {

// The eleven growth parameters and the pixel size, as read from the window at
// the start of a run. A default-made set holds the defaults of the table below.
struct GrowthParameters {
    float PIXELSIZE = 0.4f;
    double UCOJEMOC = 0.0, UMAXZMENA = 0.0, UMINHEIGHT = 0.0, CVYSKA = 0.0, CDELKA = 0.0, CKULAT = 0.0,
           CEXCEN = 0.0, COKOLI = 0.0, UTLAK1 = 0.0, UTLAK2 = 0.0, UTLAK3 = 0.0;

    constexpr GrowthParameters();
};

// One parameter field of the growth energy.
struct GrowthField {
    const char* name;     // crownmap's option --grow-<name>, and its key in the plan and run files
    const char* caption;  // caption of the window's label at the field
    double GrowthParameters::*member;
    double minimum, maximum;  // a value set into the field is held to this range
    double defaultValue;
    double step;          // of the field's arrows
    int decimals;         // that the field shows
    const char* help;     // crownmap's help line
};

// In the order of the window's fields FloatSpinEdit1 to FloatSpinEdit11.
inline constexpr GrowthField GROWTH_FIELDS[] = {
    {"energy-limit", "Stopovací podmínky", &GrowthParameters::UCOJEMOC, 0, 99, 22, 1, 1,
     "energy limit per metre of tree height (UCOJEMOC)"},
    {"max-increase", "Stopovací podmínky", &GrowthParameters::UMAXZMENA, 0, 2, 0.15, 0.05, 2,
     "largest relative energy increase of one step (UMAXZMENA)"},
    {"min-height", "Min výška, koef výšky", &GrowthParameters::UMINHEIGHT, 0, 99, 4, 1, 1,
     "lowest crown edge height, m (UMINHEIGHT)"},
    {"edge-height", "Min výška, koef výšky", &GrowthParameters::CVYSKA, 0, 33, 5.5, 0.5, 1,
     "weight of the mean edge height (CVYSKA)"},
    {"boundary", "Délka, kulatost, excentr.", &GrowthParameters::CDELKA, 0, 11, 3, 0.5, 1,
     "weight of the boundary length (CDELKA)"},
    {"roundness", "Délka, kulatost, excentr.", &GrowthParameters::CKULAT, 0, 11, 4, 0.5, 1,
     "weight of the roundness (CKULAT)"},
    {"eccentricity", "Délka, kulatost, excentr.", &GrowthParameters::CEXCEN, 0, 11, 1, 0.5, 1,
     "weight of the eccentricity (CEXCEN)"},
    {"pressure-3", "Vliv okolí", &GrowthParameters::UTLAK1, 0, 11, 1, 0.5, 1,
     "pressure of a foreign cell 3 cells away (UTLAK1)"},
    {"pressure-2", "Vliv okolí", &GrowthParameters::UTLAK2, 0, 11, 3, 0.5, 1,
     "pressure of a foreign cell 2 cells away (UTLAK2)"},
    {"pressure-1", "Vliv okolí", &GrowthParameters::UTLAK3, 0, 11, 9, 0.5, 1,
     "pressure of a foreign cell next to the crown (UTLAK3)"},
    {"pressure", "Vliv okolí", &GrowthParameters::COKOLI, 0, 11, 1, 0.5, 1,
     "weight of the neighbourhood pressure (COKOLI)"},
};

// The row of a parameter.
constexpr const GrowthField& growthField(double GrowthParameters::*member)
{
    for (const GrowthField& f : GROWTH_FIELDS)
        if (f.member == member) return f;
    throw std::invalid_argument("not a growth parameter");
}

constexpr GrowthParameters::GrowthParameters()
{
    for (const GrowthField& f : GROWTH_FIELDS) this->*(f.member) = f.defaultValue;
}

}  // namespace forest
