#include "platform/AppData.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/Settings.h"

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

AppData::AppData(std::filesystem::path localFolder) : folder_(std::move(localFolder)) {}

AppData& AppData::Current() {
    static AppData current(settings::AppDataDirectory());
    return current;
}

CompositeValue AppData::ReadAll() const {
    std::ifstream in(SettingsFile(), std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            return {};
        }
        throw AppDataError("settings: cannot read " + SettingsFile().string() + ": " +
                           std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    const json document = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!document.is_object() || !document.contains("values")) {
        throw AppDataError("settings: " + SettingsFile().string() + " is not a settings file");
    }
    return ListFromJson(document["values"], 0);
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
