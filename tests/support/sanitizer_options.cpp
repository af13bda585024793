// Default sanitizer settings of every test executable, so that running a test
// by hand behaves as it does under ctest.
//
// Huge requests must fail as they do in the release build (the allocator
// tests ask for them), and the alternate signal stack is left alone, since
// an engine thread that is cancelled unwinds past it.
extern "C" {
const char *__asan_default_options()
{
    return "allocator_may_return_null=1:use_sigaltstack=0:detect_leaks=1:abort_on_error=1";
}
const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}
// The JACK client library keeps its port metadata in a Berkeley DB in
// /dev/shm that every JACK server of the user shares. When another server
// removes that database while a client of ours opens it, the library gives
// up on it and drops what the database library had allocated; those blocks
// are the only ones excused, and only when they were allocated in libdb.
const char *__lsan_default_suppressions()
{
    return "leak:libdb-5.3.so\n";
}
}
