/*
 * Joins the package name with the version and architecture macros supplied by the build.
 */
#include "platform/PackageIdentity.h"

namespace mossfeather::platform {

std::string PackageFullName() {
    return std::string("Mossfeather_") + MOSSFEATHER_VERSION + "_" + MOSSFEATHER_ARCHITECTURE;
}

}  // namespace mossfeather::platform
