/*
 * Keeps device descriptions as JSON files in a directory. AnnounceDevice writes a file through a
 * hidden temporary and a rename, WithdrawDevice deletes it, and ScanDirectory with
 * ParseDeviceDescription reads the files back. File names come from a device's kind and id, and
 * only non-hidden "*.json" files count, which is what keeps the temporaries invisible to readers.
 * DirectoryDeviceBackend enumerates by scanning. It watches through a PollingWatcher whose
 * DirectoryEventSource turns inotify events into Apply and Resync calls on the watcher's core.
 */
#include "platform/DeviceDirectory.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/Debug.h"
#include "platform/PollingWatcher.h"

namespace mossfeather::platform {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Larger files are not read and count as no description.
constexpr std::uintmax_t kMaxFileSize = 64 * 1024;

const char* KindName(DeviceKind kind) {
    return kind == DeviceKind::Hid ? "hid" : "serial";
}

// A file name for the id: letters, digits, "-" and "_" stay, other bytes become %XX.
std::string FileName(DeviceKind kind, std::string_view id) {
    // Example: kind Hid and id "kb 1" give "hid-kb%201.json", since the space byte 0x20 becomes
    // %20. Each escaped byte takes three characters, and the 200 limit counts the "hid-" or
    // "serial-" prefix but not ".json".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name = std::string(KindName(kind)) + "-";
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '_') {
            name += c;
        } else {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 15];
        }
    }
    if (name.size() > 200) {
        throw std::invalid_argument("device id too long for a file name");
    }
    return name + ".json";
}

// The size check rules out a bare ".json", and the leading-dot check rules out AnnounceDevice's
// ".announce-" temporaries.
bool IsDescriptionName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.size() > 5 &&
           name.compare(name.size() - 5, 5, ".json") == 0;
}

std::optional<std::uint16_t> ReadId(const json& object, const char* key) {
    const auto it = object.find(key);
    // nlohmann parses non-negative integers as unsigned, so 4617 passes while -1, 1.5, "4617" and
    // 70000 are rejected.
    if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

std::optional<std::string> ReadText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::string> ReadFile(const fs::path& file) {
    std::error_code error;
    // Reads exactly the size seen here. A file that shrinks before the read fails and gives
    // nullopt; one that grows is read only up to that size.
    const auto size = fs::file_size(file, error);
    if (error || size > kMaxFileSize) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
        return std::nullopt;
    }
    return text;
}

// The description in file; nullopt when it is gone, too large or not valid.
std::optional<DeviceInfo> ReadDescription(const fs::path& file) {
    const auto text = ReadFile(file);
    if (!text) {
        return std::nullopt;
    }
    std::string reason;
    auto device = ParseDeviceDescription(*text, &reason);
    if (!device) {
        // The reason only reaches the debug trace; the caller just sees nullopt.
        DebugPrintf("device file %s skipped: %s\n", file.filename().c_str(), reason.c_str());
    }
    return device;
}

// Pairs each description with its file name, which serves as the device's key. An error opening or
// advancing the iterator ends the scan with what was gathered, so a missing directory gives an
// empty list.
std::vector<std::pair<std::string, DeviceInfo>> ScanDirectory(const fs::path& directory) {
    std::vector<std::pair<std::string, DeviceInfo>> devices;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // is_regular_file follows symlinks. An error there yields false, so the entry is skipped.
        if (!IsDescriptionName(name) || !it->is_regular_file(typeError)) {
            continue;
        }
        if (auto device = ReadDescription(it->path())) {
            devices.emplace_back(name, std::move(*device));
        }
    }
    return devices;
}

class DirectoryEventSource final : public EventSource {
public:
    explicit DirectoryEventSource(fs::path directory) : directory_(std::move(directory)) {}
    ~DirectoryEventSource() override {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    int Open() override {
        std::error_code error;
        // The error is ignored because the is_directory check right after decides the outcome.
        fs::create_directories(directory_, error);
        // Said in words: inotify would only say "Not a directory" after its own name.
        if (!fs::is_directory(directory_, error)) {
            throw std::runtime_error(
                "The device folder " + directory_.string() +
                (fs::exists(directory_, error) ? " is not a folder" : " cannot be made"));
        }
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "inotify_init1");
        }
        // IN_CLOSE_WRITE covers files written in place, IN_MOVED_TO the rename done by
        // AnnounceDevice, IN_DELETE and IN_MOVED_FROM removals, and the SELF events loss of the
        // directory. IN_ONLYDIR refuses a non-directory.
        if (inotify_add_watch(fd_, directory_.c_str(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "inotify_add_watch " + directory_.string());
        }
        return fd_;
    }

    std::vector<std::pair<std::string, DeviceInfo>> Enumerate() override {
        return ScanDirectory(directory_);
    }

    // Follows the events one by one, so a device unplugged and plugged again between two
    // wake-ups is reported as gone and back. After a queue overflow, or when the directory
    // itself goes, the whole directory is compared with what was reported.
    void Dispatch(WatcherCore& core) override {
        // One read per call: the watcher's loop calls again while more is queued, and
        // checks between calls whether it was stopped.
        alignas(inotify_event) char buffer[4096];
        // The descriptor is non-blocking. With nothing queued, read returns -1, the loop does not
        // run, and nothing is reported.
        const ssize_t length = read(fd_, buffer, sizeof buffer);
        bool resync = false;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Each record is the fixed header plus len bytes of a NUL-padded name, so this steps
            // to the next record.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // IN_IGNORED arrives when the watch itself is removed. Once a resync is due, later
            // events in this buffer are skipped, since the full scan covers them.
            if ((event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                resync = true;
                continue;
            }
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            if (resync || !IsDescriptionName(name)) {
                continue;
            }
            if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                core.Apply(name, std::nullopt);
            } else {
                // A file that cannot be read or parsed is passed on as nullopt, the same as a
                // removed one.
                core.Apply(name, ReadDescription(directory_ / name));
            }
        }
        if (resync) {
            core.Resync(ScanDirectory(directory_));
        }
    }

private:
    const fs::path directory_;
    int fd_ = -1;
};

}  // namespace

std::optional<DeviceInfo> ParseDeviceDescription(std::string_view text, std::string* error) {
    const auto fail = [&](const char* reason) -> std::optional<DeviceInfo> {
        if (error) {
            *error = reason;
        }
        return std::nullopt;
    };
    // With exceptions off, invalid JSON parses to a discarded value. That value is not an object,
    // so it fails here.
    const json object = json::parse(text, nullptr, false);
    if (!object.is_object()) {
        return fail("not a JSON object");
    }
    DeviceInfo device;
    const auto kind = ReadText(object, "kind");
    // A missing or non-string "kind" is nullopt, which equals neither literal.
    if (kind == "hid") {
        device.kind = DeviceKind::Hid;
    } else if (kind == "serial") {
        device.kind = DeviceKind::Serial;
    } else {
        return fail("\"kind\" is not \"hid\" or \"serial\"");
    }
    const auto id = ReadText(object, "id");
    if (!id || id->empty()) {
        return fail("no \"id\"");
    }
    device.id = *id;
    const auto vendorId = ReadId(object, "vendorId");
    const auto productId = ReadId(object, "productId");
    if (!vendorId || !productId) {
        return fail("\"vendorId\" or \"productId\" missing or out of range");
    }
    device.vendorId = *vendorId;
    device.productId = *productId;
    // Checking contains first separates an absent key, which is allowed, from one of the wrong
    // type, which is an error. The same applies to "name" below.
    if (object.contains("usbDevice")) {
        const auto usbDevice = ReadText(object, "usbDevice");
        if (!usbDevice) {
            return fail("\"usbDevice\" is not a string");
        }
        device.usbDevice = *usbDevice;
    }
    if (device.kind == DeviceKind::Serial) {
        const auto path = ReadText(object, "path");
        if (!path || path->empty() || (*path)[0] != '/') {
            return fail("no absolute \"path\"");
        }
        device.path = *path;
    } else {
        const auto keyboard = object.find("keyboard");
        if (keyboard != object.end() && !keyboard->is_boolean()) {
            return fail("\"keyboard\" is not a boolean");
        }
        // An absent "keyboard" means true.
        device.keyboard = keyboard == object.end() || keyboard->get<bool>();
    }
    if (object.contains("name")) {
        const auto name = ReadText(object, "name");
        if (!name) {
            return fail("\"name\" is not a string");
        }
        device.name = *name;
    } else {
        // Example: a serial path "/dev/pts/5" gives the name "5".
        device.name = device.kind == DeviceKind::Serial ? fs::path(device.path).filename().string()
                                                        : device.id;
    }
    return device;
}

void AnnounceDevice(const fs::path& directory, const DeviceInfo& device) {
    if (device.id.empty()) {
        throw std::invalid_argument("device id is empty");
    }
    // Writes the same keys that ParseDeviceDescription requires, with the ids as JSON numbers so
    // that ReadId accepts them on the way back.
    json object = {{"kind", KindName(device.kind)},
                   {"id", device.id},
                   {"name", device.name},
                   {"vendorId", device.vendorId},
                   {"productId", device.productId}};
    if (!device.usbDevice.empty()) {
        object["usbDevice"] = device.usbDevice;
    }
    if (device.kind == DeviceKind::Serial) {
        object["path"] = device.path;
    } else {
        object["keyboard"] = device.keyboard;
    }
    const std::string text = object.dump() + "\n";
    const fs::path target = directory / FileName(device.kind, device.id);

    // The temporary sits in the same directory, so the rename stays within one filesystem. Its
    // leading dot hides it from scans and events. mkostemp fills in the X's in place, hence the
    // mutable buffer.
    std::string temp = (directory / ".announce-XXXXXX").string();
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "mkostemp " + temp);
    }
    std::size_t written = 0;
    // Partial writes continue from where they stopped, and EINTR retries.
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int saved = errno;
            close(fd);
            unlink(temp.c_str());
            throw std::system_error(saved, std::generic_category(), "write " + temp);
        }
        written += static_cast<std::size_t>(n);
    }
    // Readers only ever see a whole file: it appears under its name by rename.
    if (close(fd) != 0 || std::rename(temp.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        unlink(temp.c_str());
        throw std::system_error(saved, std::generic_category(), "rename " + target.string());
    }
}

bool WithdrawDevice(const fs::path& directory, std::string_view id) {
    bool removed = false;
    // An id alone does not say its kind, so both file names are tried. Both are removed when both
    // exist.
    for (const DeviceKind kind : {DeviceKind::Hid, DeviceKind::Serial}) {
        std::string name;
        try {
            name = FileName(kind, id);
        } catch (const std::invalid_argument&) {
            return false;  // no file can carry this id, so none is there to remove
        }
        std::error_code error;
        // remove reports false with an error code when the file is absent, and those errors are
        // not passed on.
        removed |= fs::remove(directory / name, error);
    }
    return removed;
}

std::vector<DeviceInfo> DirectoryDeviceBackend::Enumerate() {
    std::vector<DeviceInfo> devices;
    // The file-name keys are dropped, since callers only need the devices.
    for (auto& [key, device] : ScanDirectory(directory_)) {
        devices.push_back(std::move(device));
    }
    return devices;
}

std::unique_ptr<DeviceWatcher> DirectoryDeviceBackend::CreateWatcher(DeviceFilter filter) {
    // Captures a copy of the directory, so the factory does not depend on the backend outliving
    // the watcher. Each call builds a fresh DirectoryEventSource.
    return std::make_unique<PollingWatcher>(std::move(filter), [directory = directory_] {
        return std::make_unique<DirectoryEventSource>(directory);
    });
}

}  // namespace mossfeather::platform
