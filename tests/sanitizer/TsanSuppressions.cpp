// Linked into the test programs of a ThreadSanitizer build, and into the programs they start
// (the daemon, the bridge, the host).
//
// sdbus-c++ is not built with ThreadSanitizer: the reference counts of its pending-call
// records change in code the sanitizer cannot see, so our thread dropping its handle of a
// call looks like a race with the library's event loop disposing of the same record.
//
// libsystemd (not built with ThreadSanitizer either) keeps one process-wide hash-table key,
// which it refills with getrandom whenever a table of any bus connection grows, without a
// lock. Two threads that each set up their own connection (the daemon's bus server and its
// tray) may both refill it at once. Any bytes make a valid key and each table keeps a copy
// of its own, so nothing goes wrong; and libsystemd's frames have no names to suppress by,
// which leaves the sanitizer's own getrandom as the frame to name.
extern "C" const char* __tsan_default_suppressions() {
    return "race:sdbus::PendingAsyncCall::~PendingAsyncCall\n"
           "race:sdbus::internal::Proxy::AsyncCalls::CallData\n"
           "race_top:getrandom\n";
}
