#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mossfeather::platform {

struct SettingValue;

// A value made of named values, kept in the order they were stored.
using CompositeValue = std::vector<std::pair<std::string, SettingValue>>;

// A stored value of a type this program does not read (a Boolean, a Double) or that does
// not fit its type (a UInt32 of -1): kept as written, so that readers skip it and a
// rewrite of the file keeps it.
struct OtherValue {
    std::string type;
    std::string json;  // the value as JSON text

    bool operator==(const OtherValue&) const = default;
};

// One typed value of the local settings: the type is kept, so a UInt32 1, an Int32 1 and
// the String "1" are three different values.
struct SettingValue {
    std::variant<std::int32_t, std::uint32_t, std::string, CompositeValue, OtherValue> value;

    bool operator==(const SettingValue&) const = default;
};

// The settings file cannot be read or holds something other than typed values.
class AppDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program's local data: a folder, and the local settings kept in it as a typed JSON
// file ("settings.json"): {"values": [{"name", "type", "value"}, ...]} with the types
// "Int32", "UInt32", "String" and "Composite" (whose value is such a list again); an
// entry of any other type, or whose value does not fit its type, is an OtherValue.
class AppData {
public:
    explicit AppData(std::filesystem::path localFolder);

    // Over settings::AppDataDirectory().
    static AppData& Current();

    const std::filesystem::path& LocalFolder() const { return folder_; }
    std::filesystem::path SettingsFile() const { return folder_ / "settings.json"; }

    // The value stored under name; none when there is no such entry or no settings file.
    // Throws AppDataError for a file that cannot be read or is not of the form above (not
    // JSON, no list of values, an entry without a name, a type or a value).
    std::optional<SettingValue> Lookup(const std::string& name) const;
    // Stores value under name (replacing an entry of that name in its place, else
    // appended) and writes the file whole through a temporary file. Throws AppDataError.
    void Insert(const std::string& name, const SettingValue& value);

private:
    CompositeValue ReadAll() const;

    std::filesystem::path folder_;
};

}  // namespace mossfeather::platform
