#include "core/messages.h"

#include <atomic>
#include <vector>

namespace forest {

namespace {

std::atomic<Translation> installed{nullptr};

}  // namespace

void setTranslation(Translation translation)
{
    installed.store(translation);
}

std::string translate(const char* context, const char* text)
{
    const Translation translation = installed.load();
    return translation ? translation(context, text) : std::string(text);
}

std::string format(std::string_view text, std::initializer_list<std::string_view> values)
{
    const std::vector<std::string_view> args(values);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const std::size_t n = static_cast<std::size_t>(text[i + 1] - '1');
            if (n < args.size()) {
                out += args[n];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace forest
