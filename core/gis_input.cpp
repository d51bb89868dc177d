/*
 * Opens vector data through GDAL once the named file, the files beside it and the sources of a
 * vector VRT are known to be no special files. The check is a mutual recursion: one function tests
 * a path and hands a VRT to the other, which calls back for each source one level deeper. After
 * the opening, the files GDAL itself lists are tested too, before the dataset goes to the caller.
 */
#include "core/gis_input.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <cpl_minixml.h>
#include <cpl_string.h>

#include "core/failure.h"
#include "core/input_file.h"
#include "core/message_text.h"

namespace forest {

namespace {

// The given file has depth 0, so a VRT at depth 8 is still parsed and its sources, at depth 9, are
// tested but not parsed. A VRT naming itself once is thus looked at ten times, then the recursion
// ends.
constexpr int VRT_DEPTH_MAX = 8;  // VRTs naming VRTs; deeper (or a loop) is left to GDAL

std::string lowerCase(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, which a plain char above 127
    // can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isVectorVrt(const std::string& path) { return startsWithTag(path, "<OGRVRTDataSource"); }

void requireOrdinarySources(const std::string& path, int depth);

// The file itself, the files beside it and, for a VRT, its sources.
void requireOrdinaryInputs(const std::string& path, const std::string& shownAs, int depth)
{
    if (const std::string kind = specialFileKind(path); !kind.empty())
        throw Failure::inFile(shownAs, path == shownAs ? "is " + kind + ", not a file"
                                                       : "names " + quoteForMessage(path) + ", which is " + kind + ", not a file");
    // The sources first: a VRT's sources often lie beside it under its name.
    if (depth <= VRT_DEPTH_MAX && isVectorVrt(path)) requireOrdinarySources(path, depth);
    requireOrdinarySidecars(path);
}

void requireOrdinarySources(const std::string& path, int depth)
{
    const CPLXMLTreeCloser tree(CPLParseXMLFile(path.c_str()));
    if (!tree) return;  // GDAL says what is wrong with it
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A lambda cannot name itself, so it is handed in as self. Siblings go by the loop, children
    // by recursion, so a source is found at any nesting.
    const auto visit = [&](const auto& self, const CPLXMLNode* node) -> void {
        for (; node; node = node->psNext) {
            if (node->eType != CXT_Element) continue;
            if (std::string(node->pszValue) == "SrcDataSource") {
                const std::string named = CPLGetXMLValue(node, nullptr, "");
                // With "1", b.shp named in /data/a.vrt becomes /data/b.shp; otherwise the name is
                // used as it stands.
                const bool relative = std::string(CPLGetXMLValue(node, "relativeToVRT", "0")) == "1";
                const std::string file = relative ? CPLProjectRelativeFilename(folder.c_str(), named.c_str()) : named;
                requireOrdinaryInputs(file, path, depth + 1);
            }
            self(self, node->psChild);
        }
    };
    visit(visit, tree.get());
}

}  // namespace

GDALDatasetUniquePtr openVectorFile(const std::string& path, const std::string& what)
{
    namespace fs = std::filesystem;
    // With an error code, exists() returns false where it would throw.
    std::error_code ec;
    if (path.empty()) throw Failure("the file name of the " + what + " is empty");
    if (!fs::exists(path, ec)) throw Failure::inFile(path, "the file does not exist");
    requireOrdinaryInputs(path, path, 0);
    // Otherwise a message left by an earlier GDAL call could be quoted as the reason.
    CPLErrorReset();
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!ds) {
        const char* reason = CPLGetLastErrorMsg();
        throw Failure::inFile(path, "cannot be read as " + what + ": " +
                                        (reason && *reason ? std::string(reason) : std::string("GDAL reads no vector data from it")));
    }
    char** list = ds->GetFileList();
    bool hasDbf = false;
    // Kept until the list is freed: throwing inside the loop would leak it.
    std::string refused;
    for (char** f = list; f && *f; ++f) {
        hasDbf = hasDbf || lowerCase(fs::path(*f).extension().string()) == ".dbf";
        if (const std::string kind = specialFileKind(*f); !kind.empty() && refused.empty())
            refused = "reads " + quoteForMessage(*f) + ", which is " + kind + ", not a file";
    }
    CSLDestroy(list);
    if (!refused.empty()) throw Failure::inFile(path, refused);
    // The shapefile driver reads the shapes without their fields when the .dbf
    // beside them is damaged, and says nothing.
    if (ds->GetDriver() && std::string(ds->GetDriver()->GetDescription()) == "ESRI Shapefile" && !hasDbf) {
        const fs::path file(path);
        // Shapes with no .dbf at all are accepted.
        for (const char* extension : {".dbf", ".DBF"}) {
            const fs::path dbf = fs::path(file).replace_extension(extension);
            if (fs::exists(dbf, ec))
                throw Failure::inFile(dbf.string(), "the attribute table of " + quoteForMessage(path) + " cannot be read");
        }
    }
    return ds;
}

const OGRSpatialReference* recordedSystem(OGRLayer& layer)
{
    const OGRSpatialReference* srs = layer.GetSpatialRef();
    if (!srs) return nullptr;
    const char* name = srs->GetName();
    const std::string n = name ? lowerCase(name) : "";
    return n == "undefined geographic srs" || n == "undefined cartesian srs" ? nullptr : srs;
}

}  // namespace forest
