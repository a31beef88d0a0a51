#pragma once

#include <sys/stat.h>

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
// "settings.json" may be a symbolic link to a regular file (as dotfile managers keep it):
// it is read through, and written through with the link kept. Only a file that is no
// settings file (not a regular file or a link to one, not of this form, too large, nested
// too deeply) is moved aside under a new name beside it, so nothing is lost, and reads then
// find no settings: the program runs on its defaults and is told once. At most
// kKeptDamagedCopies such copies are kept, the newest. A read that fails for a passing
// reason (too many open files, no memory, an I/O error, no permission) leaves the file
// where it is: that read finds no settings and says so, and a write is refused.
class AppData {
public:
    struct Trouble {
        enum class Kind {
            Damaged,     // moved aside (or it could not be moved: keptAs empty)
            Unreadable,  // a passing error: the file stays, this read found no settings
        };
        Kind kind;
        std::filesystem::path keptAs;  // where a damaged file now is
        std::string reason;
    };
    using TroubleHandler = std::function<void(const Trouble&)>;
    // The time that names a damaged copy (seconds since the epoch).
    using Clock = std::function<std::int64_t()>;

    // onTrouble null: a notice line, and for a damaged file a toast (the process's default
    // toaster). A damaged file is reported once for the life of this object; a passing
    // error on every read it fails.
    explicit AppData(std::filesystem::path localFolder, TroubleHandler onTrouble = nullptr,
                     Clock clock = nullptr);

    // Over settings::AppDataDirectory().
    static AppData& Current();

    const std::filesystem::path& LocalFolder() const { return folder_; }
    std::filesystem::path SettingsFile() const { return folder_ / "settings.json"; }

    // The value stored under name; none when there is no such entry or no settings file
    // (or a damaged one, put aside, or one that cannot be read now).
    std::optional<SettingValue> Lookup(const std::string& name) const;
    // Stores value under name (replacing an entry of that name in its place, else
    // appended) and writes the file whole through a temporary file beside it (beside the
    // link's target for a link). Throws AppDataError when the file cannot be read now or
    // cannot be written.
    void Insert(const std::string& name, const SettingValue& value);

    // The largest settings file read; a larger one counts as damaged.
    static constexpr std::size_t kMaxFileBytes = 4 << 20;
    // Damaged copies kept beside the settings file; older ones are removed.
    static constexpr std::size_t kKeptDamagedCopies = 5;

private:
    struct Read {
        CompositeValue values;
        bool readable = true;  // false: a passing error, the file stays
    };
    Read ReadAll() const;
    Read ReadOpened(int fd, struct stat& info) const;  // closes fd
    Read Passing(const char* what, int error) const;   // reported; the file stays
    Read Damaged(const std::string& reason) const;     // put aside
    void PutAside(const std::string& reason) const;
    struct DamagedCopy {
        std::int64_t time;
        int n;
        std::filesystem::path path;
    };
    std::vector<DamagedCopy> DamagedCopies() const;
    void RemoveOldCopies() const;
    void Report(const Trouble& trouble) const;

    std::filesystem::path folder_;
    TroubleHandler onTrouble_;
    Clock clock_;
    mutable std::atomic<bool> reported_{false};
};

}  // namespace mossfeather::platform
