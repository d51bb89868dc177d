#include "core/input_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/failure.h"
#include "core/message_text.h"
#include "core/messages.h"

namespace forest {

void requireRegularFile(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // status() looks at the entry without opening it, so a FIFO does not block.
    const fs::file_status status = fs::status(path, error);
    if (error || status.type() == fs::file_type::regular || status.type() == fs::file_type::not_found) return;
    switch (status.type()) {
    case fs::file_type::directory:
        throw Failure::inFile(path, translate("forest", "this is a folder, not a file"));
    case fs::file_type::fifo:
        throw Failure::inFile(path, translate("forest", "this is a FIFO (named pipe), not a file"));
    case fs::file_type::character:
    case fs::file_type::block:
        throw Failure::inFile(path, translate("forest", "this is a device, not a file"));
    case fs::file_type::socket:
        throw Failure::inFile(path, translate("forest", "this is a socket, not a file"));
    default:
        throw Failure::inFile(path, translate("forest", "this is not a regular file"));
    }
}

std::string specialFileKind(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    switch (error ? fs::file_type::not_found : status.type()) {
    case fs::file_type::regular:
    case fs::file_type::not_found:
    case fs::file_type::none:
        return "";
    case fs::file_type::directory:
        return "a folder";
    case fs::file_type::fifo:
        return "a FIFO (named pipe)";
    case fs::file_type::socket:
        return "a socket";
    default:
        return "a device";
    }
}

bool startsWithTag(const std::string& path, const std::string& tag)
{
    std::ifstream in(path, std::ios::binary);
    char head[256] = {};
    in.read(head, sizeof head);
    const std::string text(head, static_cast<std::size_t>(in.gcount()));
    const std::size_t at = text.find_first_not_of(" \t\r\n");
    return at != std::string::npos && text.compare(at, tag.size(), tag) == 0;
}

void requireOrdinarySidecars(const std::string& path)
{
    namespace fs = std::filesystem;
    const fs::path file(path);
    const std::string stem = file.stem().string(), name = file.filename().string();
    if (stem.empty()) return;
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    for (const fs::directory_entry& entry : entries) {
        const std::string other = entry.path().filename().string();
        if (other == name || !other.starts_with(stem + ".")) continue;
        const std::string kind = specialFileKind(entry.path().string());
        if (kind.empty() || kind == "a folder") continue;
        throw Failure::inFile(path, "the file " + quoteForMessage(entry.path().string()) + " beside it is " + kind +
                                        ", not a file: move it away");
    }
}

}  // namespace forest
