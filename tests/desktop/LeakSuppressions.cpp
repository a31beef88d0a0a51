// Linked into the desktop tests and the Qt stand-in for Zoom's window. When an
// application stops answering, libatspi (and Qt's accessibility bridge) ping it with D-Bus
// calls of their own that they never free before the process ends; libdbus and GLib are
// built without frame pointers, so their frames are all the report shows. An X connection
// that broke (the test's X server ended first) is not closed.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libX11.so\n";
}
