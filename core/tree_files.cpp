#include "core/tree_files.h"

#include <array>
#include <cmath>
#include <string_view>

#include "core/failure.h"
#include "core/textio.h"
#include "core/gis_tree_files.h"

namespace forest::match {

namespace {

// The three columns a tree list must have, by their header names.
struct Layout {
    const char* kind;  // for messages: what file was expected
    std::array<const char*, 3> columns;
};

const Layout REFERENCE_LAYOUT{"a reference tree list (map x, map y, height)", {"map x", "map y", "height"}};
const Layout MAXIMA_LAYOUT{"a maxima text file of treespot (img x, img y, real x, real y, real h, flt h)",
                           {"real x", "real y", "real h"}};

std::string_view withoutBlanks(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> splitAtTabs(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

std::vector<Tree> readTreeList(const std::string& path, const Layout& layout, const std::string& heightField)
{
    LineReader reader(path);
    if (reader.atEnd()) {
        throw Failure::inFile(path, std::string("the file is empty; expected ") + layout.kind +
                                        " with a header line naming its columns");
    }
    const std::string header = reader.readText();
    const std::vector<std::string_view> names = splitAtTabs(header);
    std::array<std::string, 3> columns{layout.columns[0], layout.columns[1], heightField.empty() ? layout.columns[2] : heightField};
    std::array<std::size_t, 3> index{};
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::size_t found = 0;
        while (found < names.size() && withoutBlanks(names[found]) != columns[c]) ++found;
        if (found == names.size()) {
            reader.failAtLastLine("the header line has no column \"" + columns[c] + "\"; expected " + layout.kind +
                                  (heightField.empty() ? "" : " with the heights in \"" + heightField + "\"") + ", TAB-separated");
        }
        index[c] = found;
    }

    const char separator = decimalSeparator();
    std::vector<Tree> trees;
    while (!reader.atEnd()) {
        const std::string line = reader.readText();
        if (withoutBlanks(line).empty()) continue;
        const std::vector<std::string_view> fields = splitAtTabs(line);
        std::array<double, 3> values{};
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (index[c] >= fields.size()) {
                reader.failAtLastLine("the line has " + std::to_string(fields.size()) + " TAB-separated columns; \"" +
                                      columns[c] + "\" is column " + std::to_string(index[c] + 1));
            }
            const auto value = parseDecimal(fields[index[c]], separator);
            if (!value) {
                reader.failAtLastLine("column \"" + columns[c] +
                                      "\" must hold a decimal number with the separator '" + separator + "'");
            }
            if (!(std::fabs(*value) <= VALUE_LIMIT)) {
                reader.failAtLastLine("column \"" + columns[c] + "\" is out of range (more than " +
                                      formatGeneral(VALUE_LIMIT, separator) + " from zero)");
            }
            values[c] = *value;
        }
        trees.push_back(Tree{values[0], values[1], values[2]});
    }
    return trees;
}

}  // namespace

std::vector<Tree> readReferenceTrees(const std::string& path) { return readTreeFile(path, TreeRole::Reference).trees; }

std::vector<Tree> readDetectedTops(const std::string& path) { return readTreeFile(path, TreeRole::Detected).trees; }

TreeFile readTreeFile(const std::string& path, TreeRole role, const std::string& heightField)
{
    const std::string& height = role == TreeRole::Reference ? heightField : std::string();
    if (isGisFile(path)) return readGisTreeFile(path, role, height);
    TreeFile file;
    file.path = path;
    file.trees = readTreeList(path, role == TreeRole::Reference ? REFERENCE_LAYOUT : MAXIMA_LAYOUT, height);
    return file;
}

}  // namespace forest::match
