// The VM log: every message to the engine log and, time-stamped, into a
// 4096-byte ring that programs read back; and the VM's input-event queue.
#include "lang/vm/vm_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "lang/vm/vm_container.h"

namespace {

enum { STAMP_LEN = 9 };

// "hh:mm:ss " from one reading of the local time, so the three fields
// always belong to the same second. The local time is looked up once per
// second and thread: localtime_r consults the time zone under a lock of the
// C library and would otherwise cost more than the rest of a message.
void make_stamp(char *out)
{
    thread_local std::time_t cached_second = -1;
    thread_local char cached[STAMP_LEN];
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        struct tm t;
        localtime_r(&now, &t);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", t.tm_hour, t.tm_min, t.tm_sec);
        std::memcpy(cached, buf, STAMP_LEN);
        cached_second = now;
    }
    std::memcpy(out, cached, STAMP_LEN);
}

// Writes bytes into the ring as if one at a time from *pos, wrapping. Of a
// text longer than the ring only its last VEL_LOG_SIZE bytes survive, so
// only those are copied; the end position is the same either way.
void ring_write(char *ring, size_t *pos, const char *src, size_t len)
{
    size_t p = *pos;
    if (len > VEL_LOG_SIZE) {
        const size_t skip = len - VEL_LOG_SIZE;
        p = (p + skip) % VEL_LOG_SIZE;
        src += skip;
        len = VEL_LOG_SIZE;
    }
    const size_t first = len < VEL_LOG_SIZE - p ? len : VEL_LOG_SIZE - p;
    std::memcpy(ring + p, src, first);
    std::memcpy(ring, src + first, len - first);
    *pos = (p + len) % VEL_LOG_SIZE;
}

// Keeps a copy of the message for the repeat test, enlarging the block only
// when it is too small. When it cannot grow the old copy stays.
void keep_previous(const char *message, size_t len, vel_vm *vm)
{
    if (bmem_get_size(vm->log_prev_msg) < len + 1) {
        char *p = static_cast<char *>(bmem_resize(vm->log_prev_msg, len + 1));
        if (!p) return;
        vm->log_prev_msg = p;
    }
    std::memcpy(vm->log_prev_msg, message, len + 1);
}

}  // namespace

void vel_vm_log(const char *message, vel_vm *vm)
{
    if (!message) return;
    if (!vm || !vm->log_buffer) {
        log_printf("%s", message);
        return;
    }
    bmutex_lock(&vm->log_mutex);
    // The ring may have been released between the test above and the lock.
    if (!vm->log_buffer) {
        bmutex_unlock(&vm->log_mutex);
        log_printf("%s", message);
        return;
    }
    // A message equal to the previous one is dropped from both logs, so a
    // program repeating an error in a loop does not flood them.
    if (!vm->log_prev_msg || std::strcmp(message, vm->log_prev_msg) == 0) {
        bmutex_unlock(&vm->log_mutex);
        return;
    }
    char stamp[STAMP_LEN];
    make_stamp(stamp);
    log_printf("%s", message);
    const size_t len = std::strlen(message);
    keep_previous(message, len, vm);

    ring_write(vm->log_buffer, &vm->log_pos, stamp, STAMP_LEN);
    ring_write(vm->log_buffer, &vm->log_pos, message, len);
    const uint64_t filled = (uint64_t)vm->log_filled + STAMP_LEN + len;
    vm->log_filled = filled < VEL_LOG_SIZE ? (size_t)filled : (size_t)VEL_LOG_SIZE;
    bmutex_unlock(&vm->log_mutex);
}

void vel_vm_logf(vel_vm *vm, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (!vm) {
        log_vprintf(format, args);
        va_end(args);
        return;
    }
    // While the ring exists, the message buffer is shared by every thread
    // that logs and is held from the formatting until the message is taken.
    // During release there is no ring and no other thread.
    const bool locked = vm->log_buffer != nullptr;
    if (locked) bmutex_lock(&vm->log_mutex);
    std::vsnprintf(vm->log_msg, sizeof(vm->log_msg), format, args);
    vel_vm_log(vm->log_msg, vm);
    if (locked) bmutex_unlock(&vm->log_mutex);
    va_end(args);
}

char *vel_vm_get_log_text(vel_vm *vm)
{
    if (!vm || !vm->log_buffer) return nullptr;
    bmutex_lock(&vm->log_mutex);
    if (!vm->log_buffer) {
        bmutex_unlock(&vm->log_mutex);
        return nullptr;
    }
    const size_t filled = vm->log_filled;
    char *text = static_cast<char *>(bmem_new(filled + 1, "vel_vm_get_log_text"));
    if (text) {
        const size_t start = (vm->log_pos + VEL_LOG_SIZE - filled) % VEL_LOG_SIZE;
        const size_t first = filled < VEL_LOG_SIZE - start ? filled : VEL_LOG_SIZE - start;
        std::memcpy(text, vm->log_buffer + start, first);
        std::memcpy(text + first, vm->log_buffer, filled - first);
        text[filled] = 0;
    }
    bmutex_unlock(&vm->log_mutex);
    return text;
}

int32_t vel_vm_send_event(uint16_t type, uint16_t flags, int16_t x, int16_t y, uint16_t key,
                          uint16_t scancode, uint16_t pressure, int32_t unicode, vel_vm *vm)
{
    if (!vm) return 2;
    bmutex_lock(&vm->events_mutex);
    if (vm->events_count >= VEL_EVENTS_MAX || vm->events_count < 0) {
        bmutex_unlock(&vm->events_mutex);
        return 1;
    }
    vel_vm_event *e = &vm->events[(vm->events_read + vm->events_count) % VEL_EVENTS_MAX];
    e->type = type;
    e->flags = flags;
    e->time = (int32_t)time_ticks();
    e->x = x;
    e->y = y;
    e->key = key;
    e->scancode = scancode;
    e->pressure = pressure;
    e->unicode = unicode;
    vm->events_count++;
    bmutex_unlock(&vm->events_mutex);
    return 0;
}

int32_t vel_vm_get_event(vel_vm *vm)
{
    if (!vm) return 0;
    // The count is tested under the lock: the host adds events from its own
    // thread while this one takes them.
    bmutex_lock(&vm->events_mutex);
    if (vm->events_count <= 0) {
        bmutex_unlock(&vm->events_mutex);
        return 0;
    }
    const vel_vm_event &e = vm->events[vm->events_read % VEL_EVENTS_MAX];
    vel_vm_container *c = vel_vm_get_container(vm->event_container, vm);
    if (c && c->data && c->type == VEL_INT32 && c->size >= EVT_PARAMS) {
        int32_t *out = static_cast<int32_t *>(c->data);
        out[EVT_TYPE] = e.type;
        out[EVT_FLAGS] = e.flags;
        out[EVT_TIME] = e.time;
        out[EVT_X] = e.x;
        out[EVT_Y] = e.y;
        out[EVT_KEY] = e.key;
        out[EVT_SCANCODE] = e.scancode;
        out[EVT_PRESSURE] = e.pressure;
        out[EVT_UNICODE] = e.unicode;
    }
    // Without a suitable event container the event is lost, but it was
    // still taken.
    vm->events_count--;
    vm->events_read = (uint16_t)((vm->events_read + 1) % VEL_EVENTS_MAX);
    bmutex_unlock(&vm->events_mutex);
    return 1;
}
