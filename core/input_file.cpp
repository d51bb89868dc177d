#include "core/input_file.h"

#include <filesystem>
#include <system_error>

#include "core/failure.h"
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

}  // namespace forest
