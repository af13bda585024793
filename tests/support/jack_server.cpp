// Private JACK servers under names taken with file locks.
#include "tests/support/jack_server.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/base/thread.h"
#include "engine/midi/midi_jack.h"
#include "engine/sound/sound_jack.h"
#include "engine/sound/sound_stream.h"
#include "tests/support/test_support.h"

extern char **environ;

namespace {

std::atomic<long long> g_most_late_us{0};

void step_measuring_lateness(jack_nframes_t n)
{
    jack_client *jc = sound_jack_client();
    const sound_stream *ss = sound_stream_get();
    long long late = 0;
    if (jc && ss->sample_rate > 0) {
        const long long first = (long long)dl_jack_frames_to_time(jc, dl_jack_last_frame_time(jc));
        const long long heard = first + (long long)ss->latency * 1000000 / ss->sample_rate;
        late = (long long)dl_jack_get_time() - heard;
    }
    const int32_t queued = midi_jack_queued();
    midi_jack_step(n);
    if (midi_jack_queued() < queued && late > g_most_late_us.load()) g_most_late_us.store(late);
}

// Polls a condition every 10 ms for up to ten seconds.
template <typename F> bool poll_for(F done)
{
    for (int i = 0; i < 1000; i++) {
        if (done()) return true;
        time_sleep(10);
    }
    return done();
}

// The ports of the server that are ready to be connected, as the probe
// client hears of them.
//
// A client marks itself active before it asks the server to activate it,
// and the server connects the ports of a client it takes for active. A
// connection made in between puts the client into the graph while the
// server does not yet start it in its cycles: the client it feeds then waits
// for it forever, the server's cycle waits for all of them until its
// timeout runs out, and meanwhile no activation or close takes effect (the
// server stops for up to fifty seconds). The server announces a client's
// ports only once its activation has taken effect, or when an active client
// registers one; so a port is connected only once it has been announced.
typedef uint32_t jack_port_id;
typedef void (*port_registration_fn)(jack_port_id port, int registered, void *arg);

struct port_watch {
    std::mutex lock;
    std::map<jack_port_id, std::string> ready; // announced and not unregistered since
    jack_client *client = nullptr;
    jack_port *(*port_by_id)(jack_client *, jack_port_id) = nullptr;
};

port_watch g_watch;

void on_port_registration(jack_port_id port, int registered, void *)
{
    std::lock_guard<std::mutex> hold(g_watch.lock);
    if (!g_watch.client) return; // the probe is being closed
    if (!registered) {
        g_watch.ready.erase(port);
        return;
    }
    jack_port *jp = g_watch.port_by_id(g_watch.client, port);
    const char *name = jp ? dl_jack_port_name(jp) : nullptr;
    if (name) g_watch.ready[port] = name;
}

bool port_ready_locked(const std::string &name)
{
    for (const auto &kv : g_watch.ready)
        if (kv.second == name) return true;
    return false;
}

bool port_ready(const std::string &name)
{
    std::lock_guard<std::mutex> hold(g_watch.lock);
    return port_ready_locked(name);
}

// Makes the probe the watcher of the ports: it hears of every port from now
// on, and the ports there already (the back-end's) are taken as ready. The
// probe has no process callback, so its activation keeps it out of the
// server's cycles.
bool watch_ports(jack_client *probe, std::string *why)
{
    void *lib = dlopen("libjack.so", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) lib = dlopen("libjack.so.0", RTLD_NOW | RTLD_NOLOAD);
    auto set_callback = lib ? (int (*)(jack_client *, port_registration_fn, void *))dlsym(
                                  lib, "jack_set_port_registration_callback")
                            : nullptr;
    auto by_id = lib ? (jack_port * (*)(jack_client *, jack_port_id)) dlsym(lib, "jack_port_by_id")
                     : nullptr;
    if (lib) dlclose(lib); // the engine's own handle keeps the library loaded
    if (!set_callback || !by_id) {
        *why = "libjack has no port registration callback";
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(g_watch.lock);
        g_watch.ready.clear();
        g_watch.client = probe;
        g_watch.port_by_id = by_id;
    }
    if (set_callback(probe, on_port_registration, nullptr) != 0 || dl_jack_activate(probe) != 0) {
        *why = "the probe client could not be activated to watch the ports";
        return false;
    }
    const char **ports = dl_jack_get_ports(probe, nullptr, nullptr, 0);
    std::lock_guard<std::mutex> hold(g_watch.lock);
    // Ids the callback has not seen are the back-end's; they are kept under
    // ids of their own that no port of the server has.
    jack_port_id spare = 0xffffffffu;
    for (int i = 0; ports && ports[i]; i++)
        if (!port_ready_locked(ports[i])) g_watch.ready[spare--] = ports[i];
    dl_jack_free(ports);
    return true;
}

// A client's socket is named after the client alone, whatever its server:
// the helper clients have names of this process's own.
std::string own_name(const char *base)
{
    return std::string(base) + "_" + std::to_string(getpid());
}

enum {
    // Server names the tests use: one, so that one JACK test runs at a time
    // on the machine. A client's socket in /dev/shm is named after the
    // client alone, whatever its server, and the engine's client always has
    // the same name: two tests whose clients open at once, on two servers,
    // take each other's socket and both are refused.
    NAMES = 1,
    // Only a guard against a server that hangs: the wait ends as soon as a
    // client gets in or jackd exits.
    READY_BUDGET_MS = 60000,
    STOP_GRACE_MS = 10000,
    JACK_NO_START_SERVER_OPTION = 1,
};

// The lock files live beside the registry they ration: whoever shares
// /dev/shm shares the registry.
std::string lock_path(int n)
{
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/velmoran-jack-" + std::to_string(getuid()) + "-" +
           std::to_string(n) + ".lock";
}

// Takes a free name, or waits for one. The lock's number, -1 on failure.
int take_name(int *fd_out, std::string *why)
{
    const int first = (int)(getpid() % NAMES);
    for (int i = 0; i <= NAMES; i++) {
        // After one round of names in use, wait for the first one.
        const bool wait = i == NAMES;
        const int n = (first + i) % NAMES;
        const int fd = open(lock_path(n).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            *why = "cannot open " + lock_path(n) + ": " + std::strerror(errno);
            return -1;
        }
        int r;
        while ((r = flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (r == 0) {
            *fd_out = fd;
            return n;
        }
        close(fd);
        if (errno != EWOULDBLOCK) {
            *why = "cannot lock " + lock_path(n) + ": " + std::strerror(errno);
            return -1;
        }
    }
    return -1;
}

void give_name_back(test_jack_server *s)
{
    if (s->lock_fd >= 0) close(s->lock_fd);
    s->lock_fd = -1;
}

// A client of the server once it accepts one, null before. The client stays
// until the server is stopped: a client that leaves is still being removed
// by the server when the test's own client arrives, and the server's news
// of the arrival, sent to the leaving client, fails and refuses the new one.
jack_client *accept_client(const std::string &name)
{
    int status = 0;
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    return dl_jack_client_open(own_name("velmoran_probe").c_str(), JACK_NO_START_SERVER_OPTION,
                               &status);
}

// Starts jackd with its output going to log_path; its process id, or -1
// with the reason in *why.
int launch(const char *const *argv, const std::string &log_path, int lock_fd, std::string *why)
{
    const int parent = (int)getpid();
    const int pid = fork();
    if (pid < 0) {
        *why = "fork: " + std::string(std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The server goes when the
        // test process goes, even when the test is killed, and holds the
        // name's lock as long as it lives.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if ((int)getppid() != parent) _exit(126);
        fcntl(lock_fd, F_SETFD, 0);
        const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (out < 0 || null_fd < 0) _exit(125);
        dup2(null_fd, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    return pid;
}

// Whether this process may schedule threads in real time (root, or a
// real-time priority limit).
bool may_run_realtime()
{
    // Asked by trying it on this thread and going straight back.
    int policy = 0;
    sched_param before{};
    if (pthread_getschedparam(pthread_self(), &policy, &before) != 0) return false;
    sched_param rt{};
    rt.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) != 0) return false;
    pthread_setschedparam(pthread_self(), policy, &before);
    return true;
}

} // namespace

void test_jack_use_no_server()
{
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("JACK_DEFAULT_SERVER", ("velmoran_none_" + std::to_string(getpid())).c_str(), 1);
}

int test_jack_start(test_jack_server *s, int rate, int period, const std::string &log_path,
                    std::string *why)
{
    *s = test_jack_server();
    s->log = log_path;
    const std::string jackd = test_find_program("jackd");
    if (jackd.empty() || !dl_jack_load()) {
        *why = jackd.empty() ? "jackd is not installed" : "libjack is not installed";
        return TEST_JACK_MISSING;
    }
    const int n = take_name(&s->lock_fd, why);
    if (n < 0) return TEST_JACK_FAILED;
    s->name = "velmoran_test_" + std::to_string(n);

    // An audio server and its clients normally run ahead of everything
    // else; on a loaded machine at ordinary priority their cycles start tens
    // or hundreds of milliseconds late, which the tests that measure frames
    // cannot tell from a fault. So the thread that starts the server takes the highest ordinary
    // priority where the account may, and the server, the helpers it spawns
    // and the engine's client threads inherit it. Without the right the
    // tests run as before.
    errno = 0;
    const int nice_before = getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice_before > -20 && setpriority(PRIO_PROCESS, 0, -20) == 0) {
        s->nice_before = nice_before;
        s->raised = true;
    }

    // The clients of this process go to this server and never start one of
    // their own; the server does not ask the desktop for the audio device.
    test_jack_use_no_server();
    setenv("JACK_DEFAULT_SERVER", s->name.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);

    // Where the account may also schedule in real time, the server runs as
    // an audio server is meant to (-R): its cycle thread and every client's
    // process thread are real-time threads, which a machine busy with
    // ordinary work does not hold up. They sleep between short cycles, so
    // they take little of the machine.
    const bool realtime = may_run_realtime();
    const std::string r = std::to_string(rate);
    const std::string p = std::to_string(period);
    // The dummy back-end has no sound card whose time runs out, so every
    // cycle waits for its clients (-S) instead of going on without a client
    // that a loaded machine held up, which would leave a gap in what the
    // test records; a client may take five seconds, not the default half
    // second, before the server gives up on it.
    // jackd writes to a file, which the C library buffers: a server that
    // ends abruptly would take its last words with it. Through stdbuf, when
    // it is installed, every line reaches the log as it is written.
    const std::string stdbuf = test_find_program("stdbuf");
    std::vector<const char *> argv;
    if (!stdbuf.empty()) argv.insert(argv.end(), {stdbuf.c_str(), "-o0", "-e0"});
    argv.insert(argv.end(),
                {jackd.c_str(), realtime ? "-R" : "--no-realtime", "-S", "-t", "5000", "-n",
                 s->name.c_str(), "-d", "dummy", "-r", r.c_str(), "-p", p.c_str(), nullptr});
    const long deadline = test_now_ms() + READY_BUDGET_MS;
    for (;;) {
        s->pid = launch(argv.data(), log_path, s->lock_fd, why);
        if (s->pid <= 0) {
            s->pid = 0;
            test_jack_stop(s);
            return TEST_JACK_FAILED;
        }
        // Ready when a client gets in; a server that exits is reported
        // with what it said.
        bool ended = false;
        while (!ended && test_now_ms() < deadline) {
            s->probe = accept_client(s->name);
            if (s->probe) {
                if (watch_ports(s->probe, why)) return TEST_JACK_OK;
                test_jack_stop(s);
                return TEST_JACK_FAILED;
            }
            int status = 0;
            ended = waitpid(s->pid, &status, WNOHANG) == s->pid;
            if (!ended) usleep(10000);
        }
        if (ended) s->pid = 0;
        const std::string said = test_read_file(log_path);
        // Every entry of the registry is held by other servers of the
        // machine (of other users of this account, or left behind by
        // processes that never stopped them): the server waits for one of
        // them to stop, as it would for a name. The name itself can still be
        // registered although its lock is ours: a server whose test was
        // killed has been seen to stay registered for seconds after its lock
        // was free, while it shut down; it is waited for in the same way.
        if (ended && test_now_ms() < deadline &&
            (said.find("Too many servers already active") != std::string::npos ||
             said.find("server already active") != std::string::npos)) {
            usleep(200000);
            continue;
        }
        *why = "jackd " + s->name +
               (ended ? " exited before it was ready" : " was not ready in time") + "; it said:\n" +
               said;
        test_jack_stop(s);
        return TEST_JACK_FAILED;
    }
}

void test_jack_stop(test_jack_server *s)
{
    if (s->probe) {
        {
            std::lock_guard<std::mutex> hold(g_watch.lock);
            g_watch.client = nullptr;
            g_watch.ready.clear();
        }
        dl_jack_client_close(s->probe);
    }
    s->probe = nullptr;
    // A server that had to be killed keeps its registry entry; the next
    // server of the same name takes it back.
    test_stop_process(s->pid, STOP_GRACE_MS);
    s->pid = 0;
    give_name_back(s);
    if (s->raised) setpriority(PRIO_PROCESS, 0, s->nice_before);
    s->raised = false;
}

pid_t test_jack_spawn(const std::vector<std::string> &argv, const std::string &out_path,
                      const std::vector<std::string> &env)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e; e++)
        envp.push_back(*e);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return err == 0 ? pid : -1;
}

void test_jack_kill(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

bool test_jack_port_exists(const std::string &name)
{
    int status = 0;
    jack_client *c = dl_jack_client_open(own_name("velmoran_port_probe").c_str(), 0, &status);
    if (!c) return false;
    const char **ports = dl_jack_get_ports(c, name.c_str(), nullptr, 0);
    bool found = false;
    for (int i = 0; ports && ports[i] && !found; i++)
        found = name == ports[i];
    dl_jack_free(ports);
    dl_jack_client_close(c);
    return found;
}

std::vector<test_midi_dump_line> test_jack_read_midi_dump(const std::string &path)
{
    std::vector<test_midi_dump_line> lines;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return lines;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) {
        char *p = buf;
        char *end = nullptr;
        const long long frame = std::strtoll(p, &end, 10);
        if (end == p || *end != ':') continue;
        test_midi_dump_line l;
        l.frame = frame;
        p = end + 1;
        // The bytes are two-digit hexadecimal words; the description after
        // them starts with a longer word.
        for (;;) {
            while (*p == ' ')
                p++;
            if (!std::isxdigit((unsigned char)p[0]) || !std::isxdigit((unsigned char)p[1]) ||
                (p[2] != ' ' && p[2] != '\n' && p[2] != 0))
                break;
            l.bytes.push_back((unsigned char)std::strtol(std::string(p, 2).c_str(), nullptr, 16));
            p += 2;
        }
        lines.push_back(l);
    }
    std::fclose(f);
    return lines;
}

bool test_jack_connect(const std::string &source, const std::string &destination)
{
    jack_client *c = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_watch.lock);
        c = g_watch.client;
    }
    if (!c) return false;
    return poll_for([&] {
        return port_ready(source) && port_ready(destination) &&
               dl_jack_connect(c, source.c_str(), destination.c_str()) == 0;
    });
}

test_note_pairs test_jack_note_pairs(const std::vector<test_midi_dump_line> &lines, long long gap)
{
    const std::vector<unsigned char> on = {0x90, 60, 0x40}, off = {0x80, 60, 0x40};
    test_note_pairs r;
    size_t k = !lines.empty() && lines[0].bytes == on ? 0 : 1;
    for (; k + 1 < lines.size(); k += 2, r.pairs++) {
        if (lines[k].bytes != on || lines[k + 1].bytes != off) {
            r.in_turn = false;
            r.wrong = k;
            return r;
        }
        if (lines[k + 1].frame - lines[k].frame == gap) r.exact++;
    }
    return r;
}

void test_jack_measure_midi_lateness()
{
    g_most_late_us.store(0);
    sound_jack_set_midi_step(step_measuring_lateness);
}

long long test_jack_midi_most_late_us()
{
    return g_most_late_us.load();
}
