#pragma once

#include <string>

namespace mossfeather::platform {

// The full name of the installed package: name, version and architecture from the build.
std::string PackageFullName();

}  // namespace mossfeather::platform
