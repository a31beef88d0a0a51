#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mossfeather::platform {

enum class StartupTaskState {
    Disabled = 0,
    DisabledByUser = 1,
    Enabled = 2,
    DisabledByPolicy = 3,
    EnabledByPolicy = 4,
};

// A program the desktop starts at sign-in. Failures throw std::runtime_error (or
// std::filesystem::filesystem_error) with a message.
class StartupTask {
public:
    virtual ~StartupTask() = default;
    virtual StartupTaskState State() = 0;
    // Asks for the task to be enabled; returns the state afterwards (a policy may refuse).
    virtual StartupTaskState RequestEnable() = 0;
    virtual void Disable() = 0;
};

// Finds startup tasks by id; an id that is not declared throws std::runtime_error.
class StartupTasks {
public:
    virtual ~StartupTasks() = default;
    virtual std::shared_ptr<StartupTask> Get(const std::string& taskId) = 0;
};

// An XDG autostart entry "<name>.desktop". The user's folder holds the user's choice; a
// file of the same name in a system folder is the administrator's (the policy). State:
//  - a user file decides when present: Hidden=true (or X-GNOME-Autostart-enabled=false)
//    is DisabledByUser, otherwise Enabled;
//  - else a system file: hidden is DisabledByPolicy, otherwise EnabledByPolicy;
//  - else Disabled.
// Enabling writes the user file (refused while the policy disables it); disabling removes
// the user file, or writes a hiding one when a system file would still start the program.
class XdgAutostartTask final : public StartupTask {
public:
    XdgAutostartTask(std::string name, std::filesystem::path program,
                     std::filesystem::path userFolder,
                     std::vector<std::filesystem::path> systemFolders);

    StartupTaskState State() override;
    StartupTaskState RequestEnable() override;
    void Disable() override;

    std::filesystem::path UserFile() const { return userFolder_ / (name_ + ".desktop"); }

private:
    std::string name_;
    std::filesystem::path program_;
    std::filesystem::path userFolder_;
    std::vector<std::filesystem::path> systemFolders_;
};

// The program as one argument of a desktop entry's Exec line: quoted, with the characters
// that the quoting reserves escaped and "%" doubled, so a path is never split or expanded.
std::string DesktopExecArgument(const std::string& program);

// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) and the autostart folders of
// $XDG_CONFIG_DIRS (else /etc/xdg).
std::filesystem::path UserAutostartFolder();
std::vector<std::filesystem::path> SystemAutostartFolders();

}  // namespace mossfeather::platform
