// Our headers first: Xlib defines macros (None, Status) that clash with names in them.
#include "platform/X11Windows.h"

#include "platform/Debug.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>

namespace mossfeather::platform {

namespace {

int OnXError(Display*, XErrorEvent* event) {
    DebugPrintf("X error %d on request %d\n", event->error_code, event->request_code);
    return 0;
}

// Xlib's own handler for a broken connection ends the process; this one only traces.
int OnIoError(Display*) {
    DebugOutput("X connection lost\n");
    return 0;
}

// Called by Xlib when the connection breaks; returning keeps the process alive.
void OnConnectionLost(Display*, void* lost) {
    *static_cast<bool*>(lost) = true;
}

Display* Dpy(void* display) {
    return static_cast<Display*>(display);
}

// Whether the server has hung up (it ended) without Xlib having noticed yet.
bool Broken(Display* display) {
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) {
        return false;
    }
    char byte;
    return (ready.revents & (POLLHUP | POLLERR)) != 0 ||
           ::recv(ready.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Reads a window property and hands its format, item count and data to take; nothing
// when the property is absent.
template <class Result, class Take>
std::optional<Result> ReadProperty(Display* display, Window window, const char* name, Atom type,
                                   Take take) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, name, False);
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format,
                           &count, &after, &data) != Success ||
        !data) {
        return std::nullopt;
    }
    std::optional<Result> result = take(format, count, data);
    XFree(data);
    return result;
}

// A property's items (format 32 comes as longs).
std::optional<std::vector<unsigned long>> CardinalProperty(Display* display, Window window,
                                                           const char* name, Atom type) {
    return ReadProperty<std::vector<unsigned long>>(
        display, window, name, type,
        [](int format, unsigned long count,
           unsigned char* data) -> std::optional<std::vector<unsigned long>> {
            if (format != 32) {
                return std::nullopt;
            }
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            return std::vector<unsigned long>(values, values + count);
        });
}

std::optional<std::string> TextProperty(Display* display, Window window, const char* name,
                                        Atom type) {
    return ReadProperty<std::string>(
        display, window, name, type,
        [](int format, unsigned long count, unsigned char* data) -> std::optional<std::string> {
            if (format != 8) {
                return std::nullopt;
            }
            return std::string(reinterpret_cast<const char*>(data), count);
        });
}

}  // namespace

void InstallXErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(OnXError);
        XSetIOErrorHandler(OnIoError);
    });
}

X11Windows::X11Windows() {
    InstallXErrorHandlers();
    display_ = XOpenDisplay(nullptr);
    if (display_) {
        XSetIOErrorExitHandler(Dpy(display_), OnConnectionLost, &lost_);
    }
}

X11Windows::~X11Windows() {
    // A broken connection is left as it is: closing it runs into Xlib's state after the
    // break.
    if (display_ && !lost_ && !Broken(Dpy(display_))) {
        XCloseDisplay(Dpy(display_));
    }
}

bool X11Windows::HasWindowManager() {
    if (!Connected()) {
        return false;
    }
    Display* display = Dpy(display_);
    const auto check = CardinalProperty(display, DefaultRootWindow(display),
                                        "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return check && !check->empty() && (*check)[0] != 0;
}

std::vector<WindowHandle> X11Windows::ClientList() {
    if (!Connected()) {
        return {};
    }
    Display* display = Dpy(display_);
    const auto list =
        CardinalProperty(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
    return list ? std::vector<WindowHandle>(list->begin(), list->end())
                : std::vector<WindowHandle>();
}

std::optional<std::int64_t> X11Windows::Pid(WindowHandle window) {
    if (!Connected() || window == 0) {
        return std::nullopt;
    }
    const auto pid = CardinalProperty(Dpy(display_), window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid || pid->empty()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>((*pid)[0]);
}

std::optional<std::string> X11Windows::Title(WindowHandle window) {
    if (!Connected() || window == 0) {
        return std::nullopt;
    }
    Display* display = Dpy(display_);
    if (auto name = TextProperty(display, window, "_NET_WM_NAME",
                                 XInternAtom(display, "UTF8_STRING", False))) {
        return name;
    }
    return TextProperty(display, window, "WM_NAME", XA_STRING);
}

std::optional<std::string> X11Windows::ClassName(WindowHandle window) {
    if (!Connected() || window == 0) {
        return std::nullopt;
    }
    XClassHint hint{nullptr, nullptr};
    if (!XGetClassHint(Dpy(display_), window, &hint)) {
        return std::nullopt;
    }
    std::optional<std::string> name;
    if (hint.res_class) {
        name = hint.res_class;
    }
    XFree(hint.res_name);
    XFree(hint.res_class);
    return name;
}

WindowHandle X11Windows::WindowOf(std::int64_t pid, const std::string& title) {
    WindowHandle only = 0;
    int ofPid = 0;
    for (WindowHandle window : ClientList()) {
        if (Pid(window) != pid) {
            continue;
        }
        if (Title(window) == title) {
            return window;
        }
        only = window;
        ++ofPid;
    }
    return ofPid == 1 ? only : 0;
}

WindowHandle X11Windows::ActiveWindow() {
    if (!Connected()) {
        return 0;
    }
    Display* display = Dpy(display_);
    const auto active =
        CardinalProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active && !active->empty() ? (*active)[0] : 0;
}

bool X11Windows::Activate(WindowHandle window, std::chrono::milliseconds patience) {
    if (!Connected() || window == 0) {
        return false;
    }
    Display* display = Dpy(display_);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, PropertyChangeMask);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source indication: a tool acting for the user
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    // The window manager answers by setting _NET_ACTIVE_WINDOW on the root.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent ignored;
            XNextEvent(display, &ignored);
        }
        if (ActiveWindow() == window) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd readable{ConnectionNumber(display), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(left.count()));
    }
}

bool X11Windows::Map(WindowHandle window) {
    if (!Connected() || window == 0) {
        return false;
    }
    Display* display = Dpy(display_);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) {
        return false;
    }
    XMapRaised(display, window);
    XFlush(display);
    return true;
}

}  // namespace mossfeather::platform
