#include "frame/cli.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <unistd.h>

#include "core/message_text.h"
#include "core/messages.h"

namespace forest {

CommandLine parseCommandLine(int argc, char** argv)
{
    CommandLine cl;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            cl.mode = CommandLine::Mode::Help;
            return cl;
        }
        if ((arg == "--batch" || arg == "--picture") && i + 1 < argc) {
            (arg == "--batch" ? cl.batchFile : cl.picturePath) = argv[++i];
            continue;
        }
        cl.mode = CommandLine::Mode::Error;
        cl.error = format(translate("forest", "unknown or incomplete argument: %1"), {quoteForMessage(arg)});
        return cl;
    }
    if (!cl.batchFile.empty()) {
        cl.mode = CommandLine::Mode::Batch;
    } else if (!cl.picturePath.empty()) {
        cl.mode = CommandLine::Mode::Error;
        cl.error = translate("forest", "--picture needs --batch");
    }
    return cl;
}

std::string usageText(const std::string& program)
{
    return format(translate("forest",
                            "Usage:\n"
                            "  %1                         open the window\n"
                            "  %1 --batch FILE            run the batch control file FILE without a window\n"
                            "  %1 --batch FILE --picture OUT.png\n"
                            "                                   also write the raster view at the end of the batch\n"
                            "  %1 --help                  show this text\n"
                            "A batch prints \"Hotovo!\" and exits with 0 when it is done; on a failure it prints\n"
                            "the message (file, line and text) on stderr and exits with 1.\n"),
                  {program});
}

namespace {

// Progress for a terminal: one line rewritten in place. For a log: one line
// per batch step (reported without a fraction), one per new stage of a long
// run (a text that differs in more than its numbers) and one each time a stage
// passes a further tenth of its work, so that a log shows a long run moving.
class ConsoleHost : public HeadlessHost {
public:
    explicit ConsoleHost(std::string program) : program_(std::move(program)), terminal_(isatty(STDERR_FILENO) != 0) {}
    ~ConsoleHost() override { endLine(); }

    void progress(const std::string& text, double fraction) override
    {
        // Progress texts may name the user's files.
        const std::string what = safeMessage(text);
        if (terminal_) {
            if (fraction >= 0)
                std::fprintf(stderr, "\r\033[K%s: %s %3d%%", program_.c_str(), what.c_str(), static_cast<int>(fraction * 100.0 + 0.5));
            else
                std::fprintf(stderr, "\r\033[K%s: %s", program_.c_str(), what.c_str());
            std::fflush(stderr);
            open_ = true;
        } else {
            // In a log only a new stage is worth a line, not every count of it.
            std::string stage;
            for (const char c : what)
                if (c < '0' || c > '9') stage += c;
            const int tenth = fraction >= 0 ? static_cast<int>(std::min(fraction, 1.0) * 10.0) : -1;
            if (fraction < 0 || stage != lastStage_) {
                std::fprintf(stderr, "%s: %s\n", program_.c_str(), what.c_str());
            } else if (tenth > lastTenth_) {
                std::fprintf(stderr, "%s: %s %3d%%\n", program_.c_str(), what.c_str(), tenth * 10);
            } else {
                return;
            }
            lastStage_ = stage;
            lastTenth_ = tenth;
        }
    }
    void endLine()
    {
        if (open_) std::fprintf(stderr, "\r\033[K");
        open_ = false;
    }

private:
    std::string program_;
    bool terminal_;
    bool open_ = false;
    std::string lastStage_;
    int lastTenth_ = -1;
};

}  // namespace

int runHeadlessBatch(const std::string& program, const std::string& controlFile,
                     const std::function<void(Host&)>& batch)
{
    ConsoleHost host(program);
    host.openAnswers.push_back(controlFile);
    try {
        batch(host);
    } catch (const std::exception& e) {
        host.endLine();
        std::cerr << program << ": " << safeMessage(e.what()) << std::endl;
        return 1;
    }
    host.endLine();
    if (host.messages.empty()) host.messages.push_back("Hotovo!");
    for (const std::string& m : host.messages) std::cout << m << '\n';
    return 0;
}

}  // namespace forest
