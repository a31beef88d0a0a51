#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessRunner.h"

namespace mossfeather::platform {

// Asks the user for a file to open.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    // The chosen file's path as UTF-8 bytes; nothing when cancelled or when no chooser exists.
    virtual std::optional<std::string> ChooseFile() = 0;
};

// Runs the first installed desktop file dialog (zenity, then kdialog) through a process runner.
class ExternalFileChooser final : public FileChooser {
public:
    // searchPath: folders separated by ":", as in PATH, where the dialog programs are looked for.
    ExternalFileChooser(ProcessRunner& runner, std::string searchPath);
    // Searches the PATH of this process.
    explicit ExternalFileChooser(ProcessRunner& runner);

    std::optional<std::string> ChooseFile() override;

    // The dialog's full argument vector, or nothing when no known dialog is installed.
    std::optional<std::vector<std::string>> DialogCommand() const;

private:
    ProcessRunner& runner_;
    std::string searchPath_;
};

}  // namespace mossfeather::platform
