// The VM log (engine log plus a time-stamped 4096-byte ring) and the VM's
// input-event queue.
#pragma once

#include "engine/base/log.h"
#include "lang/vm/vm.h"

void vel_vm_log(const char *message, vel_vm *vm);

// The message pattern of all VM-side code: formats into the VM's message
// buffer (bounded) under its log mutex and takes it into the logs.
void vel_vm_logf(vel_vm *vm, const char *format, ...) LOG_PRINTF_FMT(2, 3);

// The ring's text, oldest first, in a new block ending with a zero (the
// caller frees it); null when the VM has no ring.
char *vel_vm_get_log_text(vel_vm *vm);

int32_t vel_vm_send_event(uint16_t type, uint16_t flags, int16_t x, int16_t y, uint16_t key,
                          uint16_t scancode, uint16_t pressure, int32_t unicode, vel_vm *vm);
int32_t vel_vm_get_event(vel_vm *vm);

// Event container elements.
enum {
    EVT_TYPE = 0,
    EVT_FLAGS = 1,
    EVT_TIME = 2,
    EVT_X = 3,
    EVT_Y = 4,
    EVT_KEY = 5,
    EVT_SCANCODE = 6,
    EVT_PRESSURE = 7,
    EVT_UNICODE = 8,
    EVT_PARAMS = 16,
};

// Event types. The mouse and touch types run in the window manager's order,
// so that the host maps them by one offset.
enum {
    EVT_MOUSEBUTTONDOWN = 1,
    EVT_MOUSEBUTTONUP = 2,
    EVT_MOUSEMOVE = 3,
    EVT_TOUCHBEGIN = 4,
    EVT_TOUCHEND = 5,
    EVT_TOUCHMOVE = 6,
    EVT_BUTTONDOWN = 7,
    EVT_BUTTONUP = 8,
    EVT_SCREENRESIZE = 9,
    EVT_QUIT = 10,
};

// Event flags: the modifier keys and the double click, as the window manager
// reports them.
enum {
    EVT_FLAG_SHIFT = 1,
    EVT_FLAG_CTRL = 2,
    EVT_FLAG_ALT = 4,
    EVT_FLAG_MODE = 8,
    EVT_FLAG_MODS = 31,
    EVT_FLAG_DOUBLECLICK = 32,
    EVT_FLAGS_NUM = 7,
};
