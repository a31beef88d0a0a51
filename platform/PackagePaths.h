#pragma once

#include <filesystem>
#include <string>

// Where the programs find each other and their data: beside the running program in a build
// tree, relative to it under an install prefix (<prefix>/bin and <prefix>/<datadir>), so a
// build tree and any prefix work without configuration.
namespace mossfeather::platform {

// The folder of the running program; the working folder when it cannot be read.
std::filesystem::path ExecutableFolder();

// The program `name` of the package, for a program in folder `from`: beside it (an install,
// or programs built into one folder), else in from/../<buildFolder> (a build tree's folder
// of that program), else such a file that is not executable, else the bare name, for a
// PATH lookup.
std::filesystem::path PackageProgram(const std::filesystem::path& from, const std::string& name,
                                     const std::string& buildFolder);

// The package's data folder `name` (holding `marker`), for a program in folder `from`:
// from/<name> (copied beside the program in a build tree), else
// from/../<datadir>/mossfeather/<name> (an install); empty when neither holds the marker.
std::filesystem::path PackageDataFolder(const std::filesystem::path& from, const std::string& name,
                                        const std::filesystem::path& marker,
                                        const std::string& datadir = "share");

}  // namespace mossfeather::platform
