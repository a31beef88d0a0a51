/*
 * Keeps named setting values in one JSON file in the app data folder; every Lookup and Insert
 * reads the whole file anew through ReadAll, and Insert writes the full list back through a
 * temporary file and a rename. A passing error (cannot be examined or read now) leaves the file
 * alone and marks the read unreadable, so Insert refuses to write; a damaged file is renamed aside
 * with a time stamp and the defaults are used. Report turns both into a notice and a handler call
 * or toast; DamagedCopies and RemoveOldCopies bound the copies set aside.
 */
#include "platform/AppData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/Debug.h"
#include "platform/Settings.h"
#include "platform/Toaster.h"

namespace mossfeather::platform {

namespace {

using nlohmann::json;

// The top list is depth 0 and each nested Composite adds one, so a seventeenth nested level makes
// the file damaged.
constexpr int kMaxDepth = 16;

SettingValue ValueFromJson(const json& entry, int depth);

CompositeValue ListFromJson(const json& list, int depth) {
    if (!list.is_array() || depth > kMaxDepth) {
        throw AppDataError("settings: a list of values was expected");
    }
    CompositeValue values;
    // Duplicate names are kept; Lookup and Insert both act on the first entry of a name.
    for (const json& entry : list) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
            throw AppDataError("settings: an entry without a name");
        }
        values.emplace_back(entry["name"].get<std::string>(), ValueFromJson(entry, depth));
    }
    return values;
}

SettingValue ValueFromJson(const json& entry, int depth) {
    const auto type = entry.find("type");
    const auto value = entry.find("value");
    // Any type name passes here; a value that does not fit its type falls through to OtherValue
    // below.
    if (type == entry.end() || !type->is_string() || value == entry.end()) {
        throw AppDataError("settings: an entry without a type or value");
    }
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "String" && value->is_string()) {
        return {value->get<std::string>()};
    }
    // nlohmann parses non-negative integers as unsigned, so a negative UInt32 value fails this
    // test and is kept as an OtherValue.
    if (name == "UInt32" && value->is_number_unsigned() &&
        value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return {static_cast<std::uint32_t>(value->get<std::uint64_t>())};
    }
    if (name == "Int32" && value->is_number_integer()) {
        const std::int64_t number = value->get<std::int64_t>();
        // The unsigned test stops a huge number passing as a small one: 18446744073709551615 read
        // as std::int64_t comes back as -1, which lies in range.
        if (number >= std::numeric_limits<std::int32_t>::min() &&
            number <= std::numeric_limits<std::int32_t>::max() &&
            !(value->is_number_unsigned() &&
              value->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max())) {
            return {static_cast<std::int32_t>(number)};
        }
    }
    if (name == "Composite" && value->is_array()) {
        return {ListFromJson(*value, depth + 1)};
    }
    // An unknown type, or a value of the wrong kind, keeps its type name and JSON text, so Insert
    // writes it back rather than dropping it.
    return {OtherValue{name, value->dump()}};
}

json ListToJson(const CompositeValue& values);

json EntryToJson(const std::string& name, const SettingValue& value) {
    json entry = {{"name", name}};
    std::visit(
        [&entry](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int32_t>) {
                entry["type"] = "Int32";
                entry["value"] = v;
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                entry["type"] = "UInt32";
                entry["value"] = v;
            } else if constexpr (std::is_same_v<T, std::string>) {
                entry["type"] = "String";
                entry["value"] = v;
            } else if constexpr (std::is_same_v<T, OtherValue>) {
                entry["type"] = v.type;
                // The stored text is parsed again so the value is written as JSON, not as a quoted
                // string.
                entry["value"] = json::parse(v.json, nullptr, /*allow_exceptions=*/false);
            } else {
                // The remaining alternative is a nested list.
                entry["type"] = "Composite";
                entry["value"] = ListToJson(v);
            }
        },
        value.value);
    return entry;
}

json ListToJson(const CompositeValue& values) {
    json list = json::array();
    for (const auto& [name, value] : values) {
        list.push_back(EntryToJson(name, value));
    }
    return list;
}

}  // namespace

AppData::AppData(std::filesystem::path localFolder, TroubleHandler onTrouble, Clock clock)
    : folder_(std::move(localFolder)), onTrouble_(std::move(onTrouble)), clock_(std::move(clock)) {}

AppData& AppData::Current() {
    // A function-local static: built on first use, once, even with several threads.
    static AppData current(settings::AppDataDirectory());
    return current;
}

// readable false is what makes Insert refuse to write over a file that could not be read.
AppData::Read AppData::Passing(const char* what, int error) const {
    Report({Trouble::Kind::Unreadable, {}, std::string(what) + ": " + std::strerror(error)});
    return Read{{}, false};
}

AppData::Read AppData::Damaged(const std::string& reason) const {
    PutAside(reason);
    return Read{};
}

AppData::Read AppData::ReadAll() const {
    const std::filesystem::path file = SettingsFile();
    // What the name is, and what a link leads to, is looked at before anything is opened:
    // a FIFO or a device is never opened.
    struct stat info {};
    // A missing file, or a path through something other than a folder, means no settings yet:
    // defaults with no report.
    if (::lstat(file.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Read{} : Passing("cannot be examined", errno);
    }
    if (S_ISLNK(info.st_mode)) {
        // stat follows the link; a dangling or looping link counts as damage, and PutAside then
        // renames the link itself.
        if (::stat(file.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                return Damaged("is a link that leads to no file");
            }
            return Passing("cannot be examined", errno);
        }
        if (!S_ISREG(info.st_mode)) {
            return Damaged("is a link to something other than a regular file");
        }
    } else if (!S_ISREG(info.st_mode)) {
        return Damaged("is not a regular file");
    }
    // Non-blocking, in case the name was changed to a FIFO meanwhile.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A file that vanished after lstat also means no settings.
    if (fd < 0) {
        return errno == ENOENT ? Read{} : Passing("cannot be opened", errno);
    }
    // Reading closes fd; no memory for the text or its values is a passing error too.
    try {
        return ReadOpened(fd, info);
    } catch (const std::bad_alloc&) {
        return Passing("cannot be read", ENOMEM);
    }
}

AppData::Read AppData::ReadOpened(int fd, struct stat& info) const {
    std::string text;
    int readError = 0;
    bool regular = true;
    bool tooLarge = false;
    // The opened file is examined again, as the name may have been replaced after lstat; the
    // caller's info is updated in place.
    if (::fstat(fd, &info) != 0) {
        readError = errno;
    } else if (!S_ISREG(info.st_mode)) {
        regular = false;
    } else if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) {
        tooLarge = true;
    } else {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                readError = errno;
                break;
            }
            if (got == 0) {
                break;
            }
            try {
                text.append(buffer, static_cast<std::size_t>(got));
            } catch (const std::bad_alloc&) {
                readError = ENOMEM;
                break;
            }
            // Checked again while reading, as the file can grow after fstat; text may pass the
            // bound by up to one buffer first.
            if (text.size() > kMaxFileBytes) {
                tooLarge = true;
                break;
            }
        }
    }
    ::close(fd);
    // A read error wins, so it is a passing error even when the file would also count as damaged.
    if (readError != 0) {
        return Passing("cannot be read", readError);
    }
    if (!regular) {
        return Damaged("is not a regular file");
    }
    if (tooLarge) {
        return Damaged("is too large");
    }
    // Without exceptions, text that is not JSON gives a discarded value, which is not an object
    // and so counts as damaged.
    const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object() || !document.contains("values")) {
        return Damaged("is not a settings file");
    }
    try {
        // Only ListFromJson's errors become damage; a bad_alloc goes on to ReadAll.
        return Read{ListFromJson(document["values"], 0)};
    } catch (const AppDataError& error) {
        return Damaged(error.what());
    }
}

void AppData::PutAside(const std::string& reason) const {
    const std::filesystem::path file = SettingsFile();
    std::filesystem::path keptAs;
    const std::int64_t now = clock_ ? clock_() : static_cast<std::int64_t>(::time(nullptr));
    const std::string base = file.string() + ".damaged-" + std::to_string(now);
    // Numbered after the newest copy of this second, never in a gap an older one left:
    // a copy named lower than an older one would be taken for older and removed first.
    const std::vector<DamagedCopy> copies = DamagedCopies();
    // With copies base and base-3 from this second, first becomes 4 and the file is renamed to
    // base-4; with none, it goes to base itself.
    int first = 0;
    for (const DamagedCopy& copy : copies) {
        if (copy.time == now) {
            first = std::max(first, copy.n + 1);
        }
    }
    // At most 100 names are tried; if all exist or a rename fails, the file stays put and keptAs
    // stays empty.
    for (int n = first; n < first + 100 && keptAs.empty(); ++n) {
        const std::filesystem::path candidate = n == 0 ? base : base + "-" + std::to_string(n);
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) == 0) {
            continue;  // never replace an earlier one
        }
        // A link moves as the link; what it leads to is left alone.
        if (::rename(file.c_str(), candidate.c_str()) == 0) {
            keptAs = candidate;
        } else {
            break;
        }
    }
    // Old copies are pruned only after a move, and the copy just made is among those counted.
    if (!keptAs.empty()) {
        RemoveOldCopies();
    }
    Report({Trouble::Kind::Damaged, keptAs, reason});
}

// settings.json.damaged-<time> or settings.json.damaged-<time>-<n>.
std::vector<AppData::DamagedCopy> AppData::DamagedCopies() const {
    const std::string prefix = SettingsFile().filename().string() + ".damaged-";
    std::vector<DamagedCopy> copies;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        // A copy without a number counts as n 0, so numbered copies of the same second sort after
        // it.
        DamagedCopy copy{0, 0, entry.path()};
        const char* at = name.c_str() + prefix.size();
        const char* end = name.c_str() + name.size();
        auto [next, ec] = std::from_chars(at, end, copy.time);
        if (ec != std::errc() || next == at) {
            continue;
        }
        if (next != end) {
            const char* digits = next + 1;
            auto [last, ec2] = std::from_chars(digits, end, copy.n);
            // "...damaged-100-2" gives time 100 and n 2; names such as "...damaged-100.bak" or
            // "...damaged-100-" are skipped.
            if (*next != '-' || ec2 != std::errc() || last != end || digits == end) {
                continue;
            }
        }
        copies.push_back(std::move(copy));
    }
    return copies;
}

void AppData::RemoveOldCopies() const {
    std::vector<DamagedCopy> copies = DamagedCopies();
    if (copies.size() <= kKeptDamagedCopies) {
        return;
    }
    // Newest first.
    std::sort(copies.begin(), copies.end(), [](const DamagedCopy& a, const DamagedCopy& b) {
        return a.time != b.time ? a.time > b.time : a.n > b.n;
    });
    // Copies past the first kKeptDamagedCopies are removed; a failed removal is ignored.
    for (std::size_t i = kKeptDamagedCopies; i < copies.size(); ++i) {
        // Whatever its kind: a folder goes with what it holds, a link as the link.
        std::error_code error;
        std::filesystem::remove_all(copies[i].path, error);
    }
}

void AppData::Report(const Trouble& trouble) const {
    const std::filesystem::path file = SettingsFile();
    // A passing error gives a notice on every read that meets it.
    if (trouble.kind == Trouble::Kind::Unreadable) {
        NoticePrintf(NoticeLevel::Warning,
                     "settings: %s %s; running on the defaults for now, the file is left as it is",
                     file.c_str(), trouble.reason.c_str());
    } else {
        // Damage is reported once per AppData: later damage gives no notice, handler call or
        // toast.
        if (reported_.exchange(true)) {
            return;
        }
        NoticePrintf(NoticeLevel::Warning, "settings: %s %s; %s; running on the defaults",
                     file.c_str(), trouble.reason.c_str(),
                     trouble.keptAs.empty() ? "it could not be moved aside"
                                            : ("kept as " + trouble.keptAs.string()).c_str());
    }
    // A handler given to the constructor takes the place of the toast, for both kinds of trouble.
    if (onTrouble_) {
        onTrouble_(trouble);
        return;
    }
    // Without a handler only damage shows a toast; a passing error gives the notice alone.
    if (trouble.kind == Trouble::Kind::Damaged) {
        DefaultToaster().Show("Settings could not be read",
                              trouble.keptAs.empty()
                                  ? "The default settings are used."
                                  : "The default settings are used; the old file was kept as " +
                                        trouble.keptAs.filename().string() + ".");
    }
}

std::optional<SettingValue> AppData::Lookup(const std::string& name) const {
    // An unreadable file gives nullopt, as a missing name does, and a damaged one is moved aside
    // first.
    for (auto& [entryName, value] : ReadAll().values) {
        if (entryName == name) {
            return std::move(value);
        }
    }
    return std::nullopt;
}

void AppData::Insert(const std::string& name, const SettingValue& value) {
    Read read = ReadAll();
    if (!read.readable) {
        // Writing now would replace the settings that could not be read.
        throw AppDataError("settings: " + SettingsFile().string() +
                           " cannot be read now; nothing was written");
    }
    CompositeValue& values = read.values;
    bool replaced = false;
    // Only the first entry with the name is replaced; later ones are written back unchanged.
    for (auto& [entryName, entryValue] : values) {
        if (entryName == name) {
            entryValue = value;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        values.emplace_back(name, value);
    }
    std::error_code error;
    // If the folder still cannot be made, the open below fails and reports it.
    std::filesystem::create_directories(folder_, error);

    // A link to a regular file is written through: the new file replaces its target, and the
    // link stays. A link to anything else is not written through.
    std::filesystem::path target = SettingsFile();
    std::optional<mode_t> keepMode;
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                throw AppDataError("settings: " + target.string() +
                                   " is a link to something other than a regular file; "
                                   "nothing was written");
            }
            // The temporary then lies beside the real file, so the final rename stays in one
            // folder and replaces that file, not the link.
            target = std::filesystem::canonical(target, error);
            if (error) {
                throw AppDataError("settings: cannot follow " + SettingsFile().string() + ": " +
                                   error.message());
            }
        }
        // info describes the file being replaced, the link's target when followed, and the new
        // file takes its permissions.
        keepMode = info.st_mode & 07777;
    }
    const std::filesystem::path temporary = target.string() + ".new";
    const std::string text = json{{"values", ListToJson(values)}}.dump(2) + '\n';
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw AppDataError("settings: cannot write " + temporary.string() + ": " +
                           std::strerror(errno));
    }
    int writeError = keepMode && ::fchmod(fd, *keepMode) != 0 ? errno : 0;
    for (std::size_t done = 0; writeError == 0 && done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write that puts no bytes counts as EIO, so the loop cannot spin.
        if (put <= 0) {
            writeError = put < 0 ? errno : EIO;
        } else {
            done += static_cast<std::size_t>(put);
        }
    }
    // A close error counts as a write error, as the data may not have reached the file.
    if (::close(fd) != 0 && writeError == 0) {
        writeError = errno;
    }
    // On any failure the temporary is removed and the old file is left as it was.
    if (writeError != 0) {
        ::unlink(temporary.c_str());
        throw AppDataError("settings: cannot write " + temporary.string() + ": " +
                           std::strerror(writeError));
    }
    // The rename swaps the new text in at once: a reader sees the whole old file or the whole new
    // one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        throw AppDataError("settings: cannot replace " + target.string() + ": " +
                           std::strerror(renameError));
    }
}

}  // namespace mossfeather::platform
