#include "platform/StartupTask.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/Settings.h"

namespace mossfeather::platform {

namespace fs = std::filesystem;

namespace {

// Whether a desktop entry asks not to be started. Unreadable counts as absent.
std::optional<bool> ReadHidden(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    bool hidden = false;
    bool inEntry = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.starts_with('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) {
            continue;
        }
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
            hidden = true;
        }
    }
    return hidden;
}

void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    const fs::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            throw std::runtime_error("Cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, file);
}

}  // namespace

std::string DesktopExecArgument(const std::string& program) {
    std::string out = "\"";
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
        }
        if (c == '%') {
            out += '%';
        }
        out += c;
    }
    out += '"';
    return out;
}

XdgAutostartTask::XdgAutostartTask(std::string name, fs::path program, fs::path userFolder,
                                   std::vector<fs::path> systemFolders)
    : name_(std::move(name)),
      program_(std::move(program)),
      userFolder_(std::move(userFolder)),
      systemFolders_(std::move(systemFolders)) {}

StartupTaskState XdgAutostartTask::State() {
    if (const auto hidden = ReadHidden(UserFile())) {
        return *hidden ? StartupTaskState::DisabledByUser : StartupTaskState::Enabled;
    }
    for (const fs::path& folder : systemFolders_) {
        if (const auto hidden = ReadHidden(folder / (name_ + ".desktop"))) {
            return *hidden ? StartupTaskState::DisabledByPolicy : StartupTaskState::EnabledByPolicy;
        }
    }
    return StartupTaskState::Disabled;
}

StartupTaskState XdgAutostartTask::RequestEnable() {
    const StartupTaskState state = State();
    if (state == StartupTaskState::DisabledByPolicy) {
        return state;
    }
    if (state == StartupTaskState::Enabled) {
        return state;
    }
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Mossfeather daemon\n"
         << "Exec=" << DesktopExecArgument(program_.string()) << "\n"
         << "NoDisplay=true\n"
         << "X-GNOME-Autostart-enabled=true\n";
    WriteFile(UserFile(), text.str());
    return State();
}

void XdgAutostartTask::Disable() {
    bool systemEntry = false;
    for (const fs::path& folder : systemFolders_) {
        std::error_code error;
        if (fs::is_regular_file(folder / (name_ + ".desktop"), error)) {
            systemEntry = true;
            break;
        }
    }
    if (systemEntry) {
        WriteFile(UserFile(), "[Desktop Entry]\nType=Application\nHidden=true\n");
    } else {
        fs::remove(UserFile());
    }
}

fs::path UserAutostartFolder() {
    const fs::path xdg = settings::EnvOr("XDG_CONFIG_HOME", "");
    if (xdg.is_absolute()) {
        return xdg / "autostart";
    }
    return fs::path(settings::EnvOr("HOME", "/")) / ".config" / "autostart";
}

std::vector<fs::path> SystemAutostartFolders() {
    std::vector<fs::path> folders;
    std::stringstream dirs(settings::EnvOr("XDG_CONFIG_DIRS", "/etc/xdg"));
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (fs::path(dir).is_absolute()) {
            folders.push_back(fs::path(dir) / "autostart");
        }
    }
    return folders;
}

}  // namespace mossfeather::platform
