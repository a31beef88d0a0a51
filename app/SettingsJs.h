#pragma once

#include <cstdint>
#include <string>

#include "app/ReactHost.h"

namespace mossfeather {

struct PackageVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;
};

// The version this build was made with.
PackageVersion CurrentPackageVersion();

// Native module "SettingsJs".
class SettingsJs {
public:
    explicit SettingsJs(PackageVersion version = CurrentPackageVersion()) : version_(version) {}

    // Resolves with "major.minor.build.revision".
    void AppVersion(ReactPromise promise) const;

    static ModuleProvider Provider(PackageVersion version = CurrentPackageVersion());

private:
    PackageVersion version_;
};

}  // namespace mossfeather
