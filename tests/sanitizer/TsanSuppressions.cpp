// Linked into the test programs of a ThreadSanitizer build.
//
// sdbus-c++ is not built with ThreadSanitizer: the reference counts of its pending-call
// records change in code the sanitizer cannot see, so our thread dropping its handle of a
// call looks like a race with the library's event loop disposing of the same record.
extern "C" const char* __tsan_default_suppressions() {
    return "race:sdbus::PendingAsyncCall::~PendingAsyncCall\n"
           "race:sdbus::internal::Proxy::AsyncCalls::CallData\n";
}
