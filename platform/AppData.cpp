#include "platform/AppData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/Debug.h"
#include "platform/Settings.h"
#include "platform/Toaster.h"

namespace mossfeather::platform {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 16;

SettingValue ValueFromJson(const json& entry, int depth);

CompositeValue ListFromJson(const json& list, int depth) {
    if (!list.is_array() || depth > kMaxDepth) {
        throw AppDataError("settings: a list of values was expected");
    }
    CompositeValue values;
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
    if (type == entry.end() || !type->is_string() || value == entry.end()) {
        throw AppDataError("settings: an entry without a type or value");
    }
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "String" && value->is_string()) {
        return {value->get<std::string>()};
    }
    if (name == "UInt32" && value->is_number_unsigned() &&
        value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return {static_cast<std::uint32_t>(value->get<std::uint64_t>())};
    }
    if (name == "Int32" && value->is_number_integer()) {
        const std::int64_t number = value->get<std::int64_t>();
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
                entry["value"] = json::parse(v.json, nullptr, /*allow_exceptions=*/false);
            } else {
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

AppData::AppData(std::filesystem::path localFolder, DamageHandler onDamaged)
    : folder_(std::move(localFolder)), onDamaged_(std::move(onDamaged)) {}

AppData& AppData::Current() {
    static AppData current(settings::AppDataDirectory());
    return current;
}

CompositeValue AppData::ReadAll() const {
    const std::filesystem::path file = SettingsFile();
    // Only a regular file is read: no link is followed, and a FIFO or device does not block.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return {};
        }
        PutAside(std::string("cannot be opened: ") + std::strerror(errno));
        return {};
    }
    std::string text;
    std::string problem;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        problem = std::string("cannot be examined: ") + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "is not a regular file";
    } else if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) {
        problem = "is too large";
    } else {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                problem = std::string("cannot be read: ") + std::strerror(errno);
                break;
            }
            if (got == 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
            if (text.size() > kMaxFileBytes) {
                problem = "is too large";
                break;
            }
        }
    }
    ::close(fd);
    if (problem.empty()) {
        const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!document.is_object() || !document.contains("values")) {
            problem = "is not a settings file";
        } else {
            try {
                return ListFromJson(document["values"], 0);
            } catch (const AppDataError& error) {
                problem = error.what();
            }
        }
    }
    PutAside(problem);
    return {};
}

void AppData::PutAside(const std::string& reason) const {
    const std::filesystem::path file = SettingsFile();
    std::filesystem::path keptAs;
    const std::string base = file.string() + ".damaged-" + std::to_string(::time(nullptr));
    for (int n = 0; n < 100 && keptAs.empty(); ++n) {
        const std::filesystem::path candidate = n == 0 ? base : base + "-" + std::to_string(n);
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) == 0) {
            continue;  // never replace an earlier one
        }
        if (::rename(file.c_str(), candidate.c_str()) == 0) {
            keptAs = candidate;
        } else {
            break;
        }
    }
    if (reported_.exchange(true)) {
        return;
    }
    DebugPrintf(
        "settings: %s %s; %s; running on the defaults\n", file.c_str(), reason.c_str(),
        keptAs.empty() ? "it could not be moved aside" : ("kept as " + keptAs.string()).c_str());
    if (onDamaged_) {
        onDamaged_(keptAs, reason);
        return;
    }
    DefaultToaster().Show("Settings could not be read",
                          keptAs.empty()
                              ? "The default settings are used."
                              : "The default settings are used; the old file was kept as " +
                                    keptAs.filename().string() + ".");
}

std::optional<SettingValue> AppData::Lookup(const std::string& name) const {
    for (auto& [entryName, value] : ReadAll()) {
        if (entryName == name) {
            return std::move(value);
        }
    }
    return std::nullopt;
}

void AppData::Insert(const std::string& name, const SettingValue& value) {
    CompositeValue values = ReadAll();
    bool replaced = false;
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
    std::filesystem::create_directories(folder_, error);
    const std::filesystem::path temporary = SettingsFile().string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << json{{"values", ListToJson(values)}}.dump(2) << '\n';
        if (!out.flush()) {
            throw AppDataError("settings: cannot write " + temporary.string());
        }
    }
    std::filesystem::rename(temporary, SettingsFile(), error);
    if (error) {
        throw AppDataError("settings: cannot replace " + SettingsFile().string() + ": " +
                           error.message());
    }
}

}  // namespace mossfeather::platform
