/*
 * Creates a uniquely named directory with mkdtemp in the constructor, deletes it recursively in
 * the destructor, and has Write place files below it.
 */
#include "tests/support/TemporaryFolder.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace mossfeather::testing {

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mossfeather-test-XXXXXX");
    // mkdtemp fills the XXXXXX in place, so pattern then holds the real path; failure throws, so
    // no object exists without its folder.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // The error_code form keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TemporaryFolder::Write(const std::filesystem::path& relative,
                                             std::string_view content, bool executable) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    if (executable) {
        // Adds owner execute to the permissions the file was created with.
        std::filesystem::permissions(file, std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
    }
    return file;
}

}  // namespace mossfeather::testing
