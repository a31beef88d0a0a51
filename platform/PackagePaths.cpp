#include "platform/PackagePaths.h"

#include <unistd.h>

#include <system_error>

namespace mossfeather::platform {

namespace fs = std::filesystem;

fs::path ExecutableFolder() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::current_path(error) : self.parent_path();
}

namespace {

bool IsExecutableFile(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

fs::path PackageProgram(const fs::path& from, const std::string& name,
                        const std::string& buildFolder) {
    if (!from.empty()) {
        const fs::path beside = from / name;
        const fs::path built = (from / ".." / buildFolder / name).lexically_normal();
        for (const fs::path& program : {beside, built}) {
            if (IsExecutableFile(program)) {
                return program;
            }
        }
        // One that is there but cannot be run is named, so that its start fails with why
        // (not executable) rather than a search of PATH saying it is not there.
        std::error_code error;
        for (const fs::path& program : {beside, built}) {
            if (fs::is_regular_file(program, error)) {
                return program;
            }
        }
    }
    return name;
}

fs::path PackageDataFolder(const fs::path& from, const std::string& name, const fs::path& marker,
                           const std::string& datadir) {
    if (from.empty()) {
        return {};
    }
    std::error_code error;
    for (const fs::path& folder :
         {from / name, (from / ".." / datadir / "mossfeather" / name).lexically_normal()}) {
        if (fs::exists(folder / marker, error)) {
            return folder;
        }
    }
    return {};
}

}  // namespace mossfeather::platform
