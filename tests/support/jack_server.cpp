// The private JACK server of the tests and its helper processes.
#include "tests/support/jack_server.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/base/thread.h"
#include "engine/sound/sound_jack.h"

extern char **environ;

namespace {

// Polls a condition every 10 ms for up to ten seconds.
template <typename F> bool poll_for(F done)
{
    for (int i = 0; i < 1000; i++) {
        if (done()) return true;
        time_sleep(10);
    }
    return done();
}

bool client_connects()
{
    int status = 0;
    jack_client *c = dl_jack_client_open("velmoran_probe", 0, &status);
    if (!c) return false;
    dl_jack_client_close(c);
    return true;
}

} // namespace

pid_t test_jack_spawn(const std::vector<std::string> &argv, const std::string &out_path)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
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

bool test_jack_start(test_jack_server *s, const std::string &name, int rate, int period,
                     const std::string &log_path)
{
    s->name = name;
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    // A client may answer late on a loaded machine: five seconds before the
    // server gives up on it, not the default half second.
    s->pid = test_jack_spawn({"jackd", "--no-realtime", "-t", "5000", "-n", name, "-d", "dummy",
                              "-r", std::to_string(rate), "-p", std::to_string(period)},
                             log_path);
    if (s->pid < 0) return false;
    if (!dl_jack_load() || !poll_for(client_connects)) {
        test_jack_stop(s);
        return false;
    }
    return true;
}

void test_jack_stop(test_jack_server *s)
{
    test_jack_kill(s->pid);
    s->pid = -1;
}

bool test_jack_port_exists(const std::string &name)
{
    int status = 0;
    jack_client *c = dl_jack_client_open("velmoran_port_probe", 0, &status);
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
    int status = 0;
    jack_client *c = dl_jack_client_open("velmoran_connector", 0, &status);
    if (!c) return false;
    const bool ok = poll_for(
        [&] { return dl_jack_connect(c, source.c_str(), destination.c_str()) == 0; });
    dl_jack_client_close(c);
    return ok;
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
