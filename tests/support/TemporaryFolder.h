#pragma once

#include <filesystem>
#include <string_view>

namespace mossfeather::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Writes a file below the folder (parents created) and returns its path.
    std::filesystem::path Write(const std::filesystem::path& relative, std::string_view content,
                                bool executable = false) const;

private:
    std::filesystem::path path_;
};

}  // namespace mossfeather::testing
