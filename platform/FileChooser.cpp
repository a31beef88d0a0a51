/*
 * Finds a desktop file dialog program and runs it to ask the user for a file. Each entry of a
 * fixed dialog list is looked up in turn in the absolute directories of a colon-separated search
 * path. The first executable found becomes argv[0] of the command, followed by that dialog's fixed
 * arguments. ChooseFile runs the command through the injected process runner, capturing standard
 * output only, and turns a successful run's output, minus one trailing newline, into the chosen
 * path.
 */
#include "platform/FileChooser.h"

#include <unistd.h>

#include <string_view>

#include "platform/Debug.h"
#include "platform/Settings.h"

namespace mossfeather::platform {

namespace {

struct Dialog {
    const char* program;
    std::vector<std::string> arguments;
};

// Order matters: DialogCommand takes the first program found, so zenity wins when both are
// installed. The list is built once, on first use.
const std::vector<Dialog>& KnownDialogs() {
    static const std::vector<Dialog> dialogs = {
        {"zenity", {"--file-selection", "--title=Choose a firmware image"}},
        {"kdialog", {"--title", "Choose a firmware image", "--getopenfilename", "."}},
    };
    return dialogs;
}

// Splits searchPath at each ':' and returns the first directory/program that the process may
// execute. For "/usr/bin::bin:/bin" it checks /usr/bin and then /bin, skipping the empty and
// relative entries. An empty search path gives nothing.
std::optional<std::filesystem::path> FindProgram(std::string_view searchPath,
                                                 std::string_view program) {
    while (!searchPath.empty()) {
        const std::size_t colon = searchPath.find(':');
        const std::string_view dir = searchPath.substr(0, colon);
        // With no colon left, this entry is the last one, so the loop ends after it.
        searchPath =
            colon == std::string_view::npos ? std::string_view{} : searchPath.substr(colon + 1);
        // Empty and relative entries would depend on the current directory: skipped.
        if (dir.empty() || dir.front() != '/') {
            continue;
        }
        std::filesystem::path candidate = std::filesystem::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

ExternalFileChooser::ExternalFileChooser(ProcessRunner& runner, std::string searchPath)
    : runner_(runner), searchPath_(std::move(searchPath)) {}

// "/usr/bin:/bin" is the fallback value passed to EnvOr.
ExternalFileChooser::ExternalFileChooser(ProcessRunner& runner)
    : ExternalFileChooser(runner, settings::EnvOr("PATH", "/usr/bin:/bin")) {}

std::optional<std::vector<std::string>> ExternalFileChooser::DialogCommand() const {
    for (const Dialog& dialog : KnownDialogs()) {
        if (auto path = FindProgram(searchPath_, dialog.program)) {
            std::vector<std::string> argv{path->string()};
            argv.insert(argv.end(), dialog.arguments.begin(), dialog.arguments.end());
            return argv;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ExternalFileChooser::ChooseFile() {
    const auto command = DialogCommand();
    if (!command) {
        Notice(NoticeLevel::Warning, "file chooser: no file dialog program is installed");
        return std::nullopt;
    }
    // Only standard output carries the answer; toolkit warnings on standard error are not mixed in.
    ProcessResult result = runner_.Run(*command, {.capture = ProcessOptions::Capture::Stdout});
    // A dialog that never started, was killed or exited non-zero all end up here and count as no
    // choice.
    if (!result.Succeeded()) {
        // Exit status 1 is the dialog's cancel; anything else is worth a trace.
        if (!(result.outcome == ProcessResult::Outcome::Exited && result.exitCode == 1)) {
            DebugPrintf("file chooser: the dialog failed (started %d, exit %d, error %d)\n",
                        result.Started() ? 1 : 0, result.exitCode, result.startError);
        }
        return std::nullopt;
    }
    std::string path = std::move(result.output);
    if (!path.empty() && path.back() == '\n') {
        path.pop_back();
    }
    // A run that succeeded but printed nothing, or only "\n", is treated as cancelled.
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

}  // namespace mossfeather::platform
