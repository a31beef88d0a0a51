/*
 * Reports and changes whether a program starts at sign-in by reading and writing XDG autostart
 * desktop entries. ReadEntry reduces one entry's [Desktop Entry] group to a verdict: absent,
 * hidden, program gone, or starts. XdgAutostartTask::State checks the user's folder first, then
 * each system folder in order, and maps the first verdict it finds to a StartupTaskState.
 * RequestEnable and Disable write or remove the user's entry through WriteFile. Escaped and
 * DesktopExecArgument produce the values that Unescaped and ExecProgram later read back.
 */
#include "platform/StartupTask.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/Settings.h"

namespace mossfeather::platform {

namespace fs = std::filesystem;

namespace {

// A desktop entry string value with its escapes (\s \n \t \r \\) undone.
std::string Unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the end is kept as it is. An unknown escape drops the backslash and
        // keeps the character, so "a\sb" becomes "a b" and "x\q" becomes "xq".
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

// The program of an Exec line when it is a path: its first argument, quoted (as
// DesktopExecArgument writes it) or not.
std::string ExecProgram(const std::string& exec) {
    std::string program;
    // In the quoted form, reading stops at the closing quote, a character after a backslash is
    // taken literally, and "%%" becomes "%", undoing DesktopExecArgument. For example, "\"/opt/a
    // b/run%%x\" -f" yields "/opt/a b/run%x". If the closing quote is missing, everything to the
    // end is taken.
    if (exec.starts_with('"')) {
        for (std::size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            if (i + 1 < exec.size() &&
                (exec[i] == '\\' || (exec[i] == '%' && exec[i + 1] == '%'))) {
                ++i;
            }
            program += exec[i];
        }
    } else {
        // In the unquoted form, the program is everything before the first space. With no space,
        // find returns npos and substr takes the whole string.
        program = exec.substr(0, exec.find(' '));
    }
    // Only absolute paths count. A bare name such as "env" gives "", so ReadEntry leaves the
    // program unchecked rather than calling it gone.
    return program.starts_with('/') ? program : std::string();
}

// Whether the program a desktop entry names can be run: a path, or a name found on PATH.
bool ProgramThere(const std::string& program) {
    // A candidate must be a regular file that the process may execute. The error_code overload
    // makes a missing or unreadable path report false instead of throwing.
    const auto runnable = [](const fs::path& file) {
        std::error_code error;
        return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
    };
    // A name that contains a slash is checked as a path, without searching PATH.
    if (program.find('/') != std::string::npos) {
        return runnable(program);
    }
    // Each ':'-separated PATH entry is tried in order, and empty entries are skipped.
    std::stringstream dirs(settings::EnvOr("PATH", "/usr/local/bin:/usr/bin:/bin"));
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && runnable(fs::path(dir) / program)) {
            return true;
        }
    }
    return false;
}

enum class Entry { Absent, Hidden, ProgramGone, Starts };

// What a desktop entry makes of the task: it asks not to be started, or the program it
// names (TryExec, else an Exec that is a path) is gone, as after the package was removed,
// or it starts the program. Unreadable counts as absent.
Entry ReadEntry(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return Entry::Absent;
    }
    std::ifstream in(file);
    if (!in) {
        return Entry::Absent;
    }
    bool hidden = false;
    bool inEntry = false;
    std::string tryExec;
    std::string execProgram;
    std::string line;
    // Only keys inside the [Desktop Entry] group count, and any later group header switches them
    // off. Comparisons are exact, so "Hidden = true" or "Hidden=True" does not hide.
    while (std::getline(in, line)) {
        // Strips the CR of CRLF line endings so the exact comparisons below still match.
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
        // Hiding wins wherever it appears in the group. A later TryExec or Exec line replaces an
        // earlier one.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
            hidden = true;
        } else if (line.starts_with("TryExec=")) {
            tryExec = Unescaped(std::string_view(line).substr(8));
        } else if (line.starts_with("Exec=")) {
            execProgram = ExecProgram(line.substr(5));
        }
    }
    if (hidden) {
        return Entry::Hidden;
    }
    // TryExec takes precedence over Exec. When both yield nothing, the entry counts as Starts
    // without any check.
    const std::string& program = tryExec.empty() ? execProgram : tryExec;
    return !program.empty() && !ProgramThere(program) ? Entry::ProgramGone : Entry::Starts;
}

// A desktop entry string value: backslashes and line breaks escaped.
std::string Escaped(const std::string& value) {
    std::string out;
    for (const char c : value) {
        // Spaces and tabs are left as they are; Unescaped reads all of these escapes back.
        out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
    }
    return out;
}

// Writes to a sibling ".tmp" file and renames it over the target, so readers see either the old
// file or the complete new one. A write failure throws runtime_error and leaves the .tmp file
// behind. create_directories and rename throw filesystem_error.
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

// For example, /opt/a$b%c becomes "/opt/a\$b%%c", including the surrounding quotes.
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
    // The user's entry decides when there is one; one whose program is gone starts nothing.
    switch (ReadEntry(UserFile())) {
        case Entry::Hidden:
            return StartupTaskState::DisabledByUser;
        case Entry::ProgramGone:
            return StartupTaskState::Disabled;
        case Entry::Starts:
            return StartupTaskState::Enabled;
        case Entry::Absent:
            break;
    }
    // System folders are tried in order, and the first one holding the entry decides, so an
    // earlier folder shadows later ones.
    for (const fs::path& folder : systemFolders_) {
        switch (ReadEntry(folder / (name_ + ".desktop"))) {
            case Entry::Hidden:
                return StartupTaskState::DisabledByPolicy;
            case Entry::ProgramGone:
                return StartupTaskState::Disabled;
            case Entry::Starts:
                return StartupTaskState::EnabledByPolicy;
            case Entry::Absent:
                break;
        }
    }
    return StartupTaskState::Disabled;
}

// EnabledByPolicy, DisabledByUser and Disabled all lead to a user entry being written. That entry
// then shadows the system one, so the result is Enabled.
StartupTaskState XdgAutostartTask::RequestEnable() {
    const StartupTaskState state = State();
    if (state == StartupTaskState::DisabledByPolicy) {
        return state;
    }
    if (state == StartupTaskState::Enabled) {
        return state;
    }
    std::ostringstream text;
    // TryExec names program_ so that, once the program is removed, State reports Disabled through
    // ProgramGone.
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Mossfeather daemon\n"
         << "TryExec=" << Escaped(program_.string()) << "\n"
         << "Exec=" << DesktopExecArgument(program_.string()) << "\n"
         << "NoDisplay=true\n"
         << "X-GNOME-Autostart-enabled=true\n";
    WriteFile(UserFile(), text.str());
    // The state is read again rather than assumed: the result is Disabled if program_ is not an
    // executable file.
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
        // This user entry shadows the system one in State, which then reports DisabledByUser.
        WriteFile(UserFile(), "[Desktop Entry]\nType=Application\nHidden=true\n");
    } else {
        // The throwing overload returns false when the file is already absent, but throws on other
        // failures.
        fs::remove(UserFile());
    }
}

// A relative or empty XDG_CONFIG_HOME is ignored. With HOME unset, the folder is
// /.config/autostart.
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
        // Relative and empty entries are skipped, since an empty path is not absolute.
        if (fs::path(dir).is_absolute()) {
            folders.push_back(fs::path(dir) / "autostart");
        }
    }
    return folders;
}

}  // namespace mossfeather::platform
