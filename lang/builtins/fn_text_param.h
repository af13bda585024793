// Text parameters and text containers shared by the file and system built-ins.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"

// A text parameter, or null when the call has no parameter i or it names no
// container; freed with the scope when it was made for the call.
struct fn_text_param {
    char *s = nullptr;
    uint8_t made = 0;
    fn_text_param(size_t first, int32_t i, int32_t count, vel_vm_thread *th, vel_vm *vm)
    {
        if (i < count) s = vel_param_text(first, i, &made, th, vm);
    }
    ~fn_text_param()
    {
        if (made) bmem_free(s);
    }
    bool non_empty() const { return s && s[0]; }
    fn_text_param(const fn_text_param &) = delete;
    fn_text_param &operator=(const fn_text_param &) = delete;
};

// A new INT8 container of one row holding exactly the text's bytes (no zero
// byte), or -1 for a null or empty text.
int32_t fn_text_container(const char *text, const char *tag, vel_vm *vm);
