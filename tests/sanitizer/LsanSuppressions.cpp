// Linked into the daemon program of an AddressSanitizer build.
//
// libatspi keeps strings it copies while dispatching messages that arrive during a call
// (an application's cache updates) past the end of the process, and when an application
// stops answering it pings it with D-Bus calls of its own that it never frees: its own
// allocations, never ours to free. GLib and libdbus are built without frame pointers, so
// their frames are often all that such a report shows; the daemon reaches them only
// through libatspi.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libatspi.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libdbus-1.so\n";
}
