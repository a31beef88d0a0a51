// Linked into the daemon program of an AddressSanitizer build.
//
// libatspi keeps strings it copies while dispatching messages that arrive during a call
// (an application's cache updates) past the end of the process: its own allocations,
// never ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libatspi.so\n";
}
