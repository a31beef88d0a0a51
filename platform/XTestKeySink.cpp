// Our headers first: Xlib defines macros (None, Status) that clash with names in them.
#include "platform/Debug.h"
#include "platform/SystemInput.h"
#include "platform/X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <mutex>

namespace mossfeather::platform {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

}  // namespace

struct XTestKeySink::Connection {
    Display* display = nullptr;
    bool lost = false;
    int minKeyCode = 0;
    int maxKeyCode = 0;
};

namespace {

// Called by Xlib when the connection breaks; returning keeps the process alive.
void OnConnectionLost(Display*, void* data) {
    static_cast<XTestKeySink::Connection*>(data)->lost = true;
}

}  // namespace

XTestKeySink::XTestKeySink(std::string display) : display_(std::move(display)) {}

XTestKeySink::~XTestKeySink() {
    Close();
}

bool XTestKeySink::Open(std::string& error) {
    Close();
    InstallXErrorHandlers();
    Display* display = XOpenDisplay(display_.c_str());
    if (!display) {
        error = "X display " + display_ + " cannot be reached";
        return false;
    }
    int event = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &errorBase, &major, &minor)) {
        XCloseDisplay(display);
        error = "X display " + display_ + " has no XTest extension";
        return false;
    }
    auto connection = std::make_unique<Connection>();
    connection->display = display;
    XDisplayKeycodes(display, &connection->minKeyCode, &connection->maxKeyCode);
    XSetIOErrorExitHandler(display, OnConnectionLost, connection.get());
    connection_ = std::move(connection);
    return true;
}

bool XTestKeySink::Key(std::uint16_t keyCode, bool down) {
    if (!connection_ || connection_->lost) {
        return false;
    }
    const int xKeyCode = keyCode + 8;
    if (xKeyCode < connection_->minKeyCode || xKeyCode > connection_->maxKeyCode) {
        return false;
    }
    XTestFakeKeyEvent(connection_->display, static_cast<unsigned>(xKeyCode), down ? True : False,
                      CurrentTime);
    // The round trip tells whether the server took the event.
    XSync(connection_->display, False);
    return !connection_->lost;
}

void XTestKeySink::Close() {
    if (connection_) {
        XCloseDisplay(connection_->display);
        connection_.reset();
    }
}

std::optional<std::string> LayoutFromXServer(const std::string& display) {
    InstallXErrorHandlers();
    std::unique_ptr<Display, DisplayCloser> connection(XOpenDisplay(display.c_str()));
    if (!connection) {
        return std::nullopt;
    }
    Display* d = connection.get();
    const Atom names = XInternAtom(d, "_XKB_RULES_NAMES", True);
    if (names == None) {
        return std::nullopt;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), names, 0, 1024, False, XA_STRING, &type,
                           &format, &count, &after, &data) != Success ||
        !data) {
        return std::nullopt;
    }
    // rules, model, layout, variant, options: zero-terminated one after another.
    std::string_view value(reinterpret_cast<const char*>(data), format == 8 ? count : 0);
    std::optional<std::string> layout;
    for (int field = 0; field < 2 && !value.empty(); ++field) {
        const auto end = value.find('\0');
        value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
    }
    value = value.substr(0, value.find('\0'));
    value = value.substr(0, value.find(','));
    if (!value.empty()) {
        layout = std::string(value);
    }
    XFree(data);
    return layout;
}

}  // namespace mossfeather::platform
