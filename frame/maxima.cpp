#include "frame/maxima.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/messages.h"
#include "core/numeric.h"
#include "core/textio.h"

namespace forest {

void QUICKMAXSORT(TMAXIMUM* list, int lo, int hi)
{
    if (hi < lo + 1) return;
    int i = lo;
    int j = hi;
    const float p = list[(lo + hi) / 2].FLTH;
    do {
        while (list[i].FLTH > p) ++i;
        while (list[j].FLTH < p) --j;
        if (i <= j) {
            std::swap(list[i], list[j]);
            ++i;
            --j;
        }
    } while (i <= j);
    if (j > lo) QUICKMAXSORT(list, lo, j);
    if (i < hi) QUICKMAXSORT(list, i, hi);
}

void UKLADANIMAXIM(const CoreData& data, const std::string& path)
{
    const char sep = decimalSeparator();
    std::string text = "img x\timg y\treal x\treal y\treal h\tflt h\r\n";
    for (int i = 0; i < data.POCETLM; ++i) {
        const TMAXIMUM& m = data.LMLIST[static_cast<std::size_t>(i)];
        text += std::to_string(m.X) + '\t' + std::to_string(m.Y) + '\t' + formatGeneral(m.REALX, sep) + '\t' +
                formatGeneral(m.REALY, sep) + '\t' + formatGeneral(static_cast<double>(m.REALH), sep) + '\t' +
                formatGeneral(static_cast<double>(m.FLTH), sep) + "\r\n";
    }
    writeFileAtomically(path, text);
}

void Button14Click(const CoreData& data, Host& host)
{
    const auto path = host.saveFile();
    if (!path || !host.mayWrite({*path})) return;
    UKLADANIMAXIM(data, *path);
}

void OTVIRANIMAXIM(CoreData& data, FrameFields& fields, const std::string& path)
{
    LineReader reader(path);
    std::vector<TMAXIMUM> list;
    // The first entry whose filtered height is not a number, with its line:
    // the sort compares every entry once there are two or more.
    long nanLine = 0;
    std::string nanText;
    if (!reader.atEnd()) {
        reader.readText();  // the header line, whatever it holds
        while (!reader.atEnd()) {
            const std::string line = reader.readText();
            const std::size_t tab1 = line.find('\t');
            if (tab1 == std::string::npos) continue;
            const std::size_t tab2 = line.find('\t', tab1 + 1);
            // Without a second TAB the text before it is empty, which is no integer.
            const auto x = parseInteger(std::string_view(line).substr(0, tab1));
            const auto y = tab2 == std::string::npos ? std::nullopt
                                                     : parseInteger(std::string_view(line).substr(tab1 + 1, tab2 - tab1 - 1));
            if (!x) reader.failAtLastLine(translate("forest", "the first column (the tree top's column) is not an integer"));
            if (tab2 == std::string::npos) {
                reader.failAtLastLine(translate("forest", "the second TAB is missing: the row is read from between the "
                                                                "first and the second TAB (column, TAB, row, TAB, ...)"));
            }
            if (!y) reader.failAtLastLine(translate("forest", "the second column (the tree top's row) is not an integer"));
            if (*x < 0 || *x >= data.NX || *y < 0 || *y >= data.NY) {
                reader.failAtLastLine(format(translate("forest", "the tree top lies outside the loaded raster of %1 x %2 cells"),
                                             {std::to_string(data.NX), std::to_string(data.NY)}));
            }
            if (!data.filteredMatches()) {
                // The raster's fault, not the line's.
                throw Failure::inFile(path, format(translate("forest", "the tree tops take their heights from the filtered raster, "
                                                                       "which does not have %1 x %2 cells yet; run \"Filtrovat\" "
                                                                       "with the detection's kernel first"),
                                                   {std::to_string(data.NX), std::to_string(data.NY)}));
            }
            if (list.size() == static_cast<std::size_t>(MAXIMA_CAPACITY)) {
                reader.failAtLastLine(format(translate("forest", "the file has more tree tops than the %1 the list holds"),
                                             {std::to_string(MAXIMA_CAPACITY)}));
            }
            const std::size_t index = static_cast<std::size_t>(*y) * static_cast<std::size_t>(data.NX) + static_cast<std::size_t>(*x);
            TMAXIMUM m;
            m.X = *x;
            m.Y = *y;
            m.REALH = data.OBR1[index];
            m.FLTH = data.OBR2[index];
            if (std::isnan(m.FLTH) && nanLine == 0) {
                nanLine = reader.lineNumber();
                nanText = line;
            }
            list.push_back(m);
        }
    }
    if (nanLine != 0 && list.size() >= 2) {
        throw Failure::atLine(path, nanLine, nanText,
                              translate("forest", "the filtered height at this tree top is not a number and cannot be sorted"));
    }
    if (!list.empty()) QUICKMAXSORT(list.data(), 0, static_cast<int>(list.size()) - 1);
    std::copy(list.begin(), list.end(), data.LMLIST.begin());
    data.POCETLM = static_cast<std::int32_t>(list.size());
    paintMaxima(data, fields.Image1);
}

void readMaximaWithDialog(CoreData& data, FrameFields& fields, Host& host)
{
    const auto path = host.openFile();
    if (!path) return;
    OTVIRANIMAXIM(data, fields, *path);
    host.replaced(Replaced::Maxima);
}

void paintMaxima(const CoreData& data, Picture& picture)
{
    for (int i = 0; i < data.POCETLM; ++i) {
        const TMAXIMUM& m = data.LMLIST[static_cast<std::size_t>(i)];
        picture.setPixel(m.X, m.Y, PURE_RED);
    }
}

}  // namespace forest
