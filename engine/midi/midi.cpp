// The MIDI client API: argument checks, the MIDI mutex and the ports array;
// the work is passed to the back-end recorded in the client at its opening.
#include "engine/midi/midi.h"

#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "engine/midi/midi_alsa.h"
#include "engine/midi/midi_jack.h"
#include "engine/sound/sound_device.h"

namespace {

bmutex g_mutex;
int32_t g_refs = 0;

// Holds the MIDI mutex for one API call; a call made before
// midi_global_init (or after the last deinit) finds no mutex and fails.
struct midi_call {
    bool ok;
    explicit midi_call(const char *fn) : ok(g_refs > 0)
    {
        if (ok)
            bmutex_lock(&g_mutex);
        else
            log_printf("MIDI: %s() called before midi_global_init()\n", fn);
    }
    ~midi_call()
    {
        if (ok) bmutex_unlock(&g_mutex);
    }
};

bool valid_port(const midi_client *c, int32_t port)
{
    return port >= 0 && port < midi_client_port_count(c);
}

char *copy_text(const char *s, const char *tag)
{
    const uint64_t n = std::strlen(s) + 1;
    char *d = static_cast<char *>(bmem_new(n, tag));
    if (d) std::memcpy(d, s, n);
    return d;
}

// Opens the back-end side of a used entry and records the outcome in
// MIDI_NO_DEVICE.
void open_device_port(midi_client *c, int32_t port)
{
    midi_port *p = &c->ports[port];
    const int32_t r =
        c->backend->open_port(c, port, p->port_name, p->device_name, p->flags & ~MIDI_NO_DEVICE);
    if (r != 0) {
        p->flags |= MIDI_NO_DEVICE;
        p->device_port = nullptr;
    } else {
        p->flags &= ~MIDI_NO_DEVICE;
    }
}

// Closes the back-end side of an entry unless it never opened.
int32_t close_device_port(midi_client *c, int32_t port)
{
    if (c->ports[port].flags & MIDI_NO_DEVICE) return 0;
    return c->backend->close_port(c, port);
}

} // namespace

int32_t midi_global_init()
{
    if (g_refs == 0) bmutex_init(&g_mutex, 0);
    g_refs++;
    // JACK's process callback reaches the MIDI step through this hook, so
    // the sound driver needs nothing of the MIDI layer.
    midi_jack_install();
    return 0;
}

int32_t midi_global_deinit()
{
    if (g_refs <= 0) return 0;
    if (--g_refs == 0) {
        midi_jack_uninstall();
        bmutex_destroy(&g_mutex);
    }
    return 0;
}

void midi_lock()
{
    if (g_refs > 0) bmutex_lock(&g_mutex);
}

void midi_unlock()
{
    if (g_refs > 0) bmutex_unlock(&g_mutex);
}

int32_t midi_client_port_count(const midi_client *c)
{
    return c->ports ? (int32_t)(bmem_get_size(c->ports) / sizeof(midi_port)) : 0;
}

int32_t tavoro_midi_client_open(midi_client *c, const char *name)
{
    midi_call call(__func__);
    if (!call.ok || !c || !name) return -1;
    std::memset(c, 0, sizeof(*c));
    c->name = copy_text(name, __func__);
    if (!c->name) return -1;
    // The back-end is fixed here: a client opened under ALSA stays an ALSA
    // client when the sound driver changes later.
    c->backend = sound_driver == SOUND_DRIVER_JACK ? &midi_jack_backend : &midi_alsa_backend;
    return c->backend->client_open(c, name);
}

int32_t tavoro_midi_client_close(midi_client *c)
{
    midi_call call(__func__);
    if (!call.ok || !c) return -1;
    int32_t r = 0;
    if (c->backend) {
        const int32_t n = midi_client_port_count(c);
        for (int32_t i = 0; i < n; i++) {
            midi_port *p = &c->ports[i];
            if (p->used) close_device_port(c, i);
            bmem_free(p->port_name);
            bmem_free(p->device_name);
        }
        bmem_free(c->ports);
        c->ports = nullptr;
        r = c->backend->client_close(c);
        // A back-end that could not close keeps its record for another try.
        if (r == 0) c->backend = nullptr;
    }
    bmem_free(c->name);
    c->name = nullptr;
    return r;
}

int32_t tavoro_midi_client_get_devices(midi_client *c, char ***list, int32_t flags)
{
    midi_call call(__func__);
    if (!call.ok || !c || !c->backend || !list) return 0;
    return c->backend->get_devices(c, list, flags);
}

int32_t tavoro_midi_client_open_port(midi_client *c, const char *port_name,
                                     const char *device_name, int32_t flags)
{
    midi_call call(__func__);
    if (!call.ok || !c || !c->backend || !port_name || !device_name) return -1;
    const int32_t n = midi_client_port_count(c);
    int32_t port = 0;
    while (port < n && c->ports[port].used)
        port++;
    if (port == n) {
        midi_port *grown = c->ports
                               ? static_cast<midi_port *>(
                                     bmem_resize(c->ports, (uint64_t)(n + 1) * sizeof(midi_port)))
                               : static_cast<midi_port *>(bmem_new(sizeof(midi_port), __func__));
        if (!grown) return -1;
        std::memset(&grown[n], 0, sizeof(midi_port));
        c->ports = grown;
    }
    midi_port *p = &c->ports[port];
    char *pn = copy_text(port_name, __func__);
    char *dn = copy_text(device_name, __func__);
    if (!pn || !dn) {
        bmem_free(pn);
        bmem_free(dn);
        return -1;
    }
    bmem_free(p->port_name);
    bmem_free(p->device_name);
    p->port_name = pn;
    p->device_name = dn;
    p->flags = flags;
    p->device_port = nullptr;
    open_device_port(c, port);
    p->used = 1;
    return port;
}

int32_t tavoro_midi_client_reopen_port(midi_client *c, int32_t port)
{
    midi_call call(__func__);
    if (!call.ok || !c || !c->backend || !valid_port(c, port) || !c->ports[port].used) return -1;
    close_device_port(c, port);
    open_device_port(c, port);
    return 0;
}

int32_t tavoro_midi_client_close_port(midi_client *c, int32_t port)
{
    midi_call call(__func__);
    if (!call.ok || !c || !c->backend || !valid_port(c, port) || !c->ports[port].used) return -1;
    const int32_t r = close_device_port(c, port);
    midi_port *p = &c->ports[port];
    bmem_free(p->port_name);
    bmem_free(p->device_name);
    p->port_name = p->device_name = nullptr;
    p->device_port = nullptr;
    p->used = 0;
    return r;
}

midi_event *tavoro_midi_client_get_event(midi_client *c, int32_t port)
{
    midi_call call(__func__);
    if (!call.ok || !c || !c->backend || !valid_port(c, port) || !c->ports[port].used)
        return nullptr;
    return c->backend->get_event(c, port);
}

int32_t tavoro_midi_client_next_event(midi_client *c, int32_t port)
{
    midi_call call(__func__);
    if (!call.ok || !c || !c->backend) return -1;
    if (!valid_port(c, port) || !c->ports[port].used) return 0;
    return c->backend->next_event(c, port);
}

int32_t tavoro_midi_client_send_event(midi_client *c, int32_t port, const midi_event *e)
{
    midi_call call(__func__);
    if (!call.ok || !c || !c->backend || !c->ports || !valid_port(c, port) || !e ||
        e->size == 0 || !e->data)
        return -1;
    return c->backend->send_event(c, port, e);
}
