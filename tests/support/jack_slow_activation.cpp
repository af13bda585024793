// Preloaded into a JACK client program by the tests: the client's request
// to be activated reaches the server a second late. In between, the client
// already counts itself as active, so its ports can be connected: the tests
// use this to show that they wait for the server to take the activation.
//
// A request starts with its type alone, written as one int; activation is
// type 6 of the server's protocol. Only the first such write is held up.
#include <atomic>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int ACTIVATE_REQUEST = 6;
constexpr useconds_t HOLD_US = 1000000;
std::atomic<bool> g_held{false};

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    using write_fn = ssize_t (*)(int, const void *, size_t);
    static const write_fn real = (write_fn)dlsym(RTLD_NEXT, "write");
    struct stat st;
    if (n == sizeof(int) && *static_cast<const int *>(buf) == ACTIVATE_REQUEST &&
        fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && !g_held.exchange(true))
        usleep(HOLD_US);
    return real(fd, buf, n);
}
