#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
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
//
// A settings file that cannot be read (not a regular file, unreadable, not of this form,
// nested too deeply) is moved aside under a new name beside it, so nothing is lost, and
// reads then find no settings: the program runs on its defaults and is told once.
class AppData {
public:
    // keptAs: where the damaged file now is (empty when it could not be moved); reason: why
    // it was put aside.
    using DamageHandler =
        std::function<void(const std::filesystem::path& keptAs, const std::string& reason)>;

    // onDamaged null: a trace and a toast (the process's default toaster).
    explicit AppData(std::filesystem::path localFolder, DamageHandler onDamaged = nullptr);

    // Over settings::AppDataDirectory().
    static AppData& Current();

    const std::filesystem::path& LocalFolder() const { return folder_; }
    std::filesystem::path SettingsFile() const { return folder_ / "settings.json"; }

    // The value stored under name; none when there is no such entry or no settings file
    // (or a damaged one, put aside).
    std::optional<SettingValue> Lookup(const std::string& name) const;
    // Stores value under name (replacing an entry of that name in its place, else
    // appended) and writes the file whole through a temporary file. Throws AppDataError
    // when the file cannot be written.
    void Insert(const std::string& name, const SettingValue& value);

    // The largest settings file read; a larger one counts as damaged.
    static constexpr std::size_t kMaxFileBytes = 4 << 20;

private:
    CompositeValue ReadAll() const;
    void PutAside(const std::string& reason) const;

    std::filesystem::path folder_;
    DamageHandler onDamaged_;
    mutable std::atomic<bool> reported_{false};
};

}  // namespace mossfeather::platform
