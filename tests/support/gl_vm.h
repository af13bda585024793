// A VM on a private Xvfb server's OpenGL window (Mesa's software renderer):
// the engine started, the VM made as the host makes it, the window's
// projection in pixels from the top left, and the pixels read back.
#pragma once

#include <GL/gl.h>

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "tests/support/builtin_call.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

// The colour the window is cleared to, exact in 8 bits per channel.
constexpr uint32_t GL_VM_BACKGROUND = 0x001E140Au;

// SetUp skips without Xvfb. A derived fixture changes `gl` in its
// constructor; one that overrides SetUp calls this one first and returns
// when IsSkipped() or HasFatalFailure().
class gl_vm_test : public xvfb_gl_test {
  protected:
    static constexpr int WINDOW = 64; // xvfb_gl_test's window is 64 x 64
    static constexpr size_t FIRST = BUILTIN_FIRST;

    struct setup {
        // The VM draws on the OpenGL screen: the host's window variables,
        // a thread record for the built-ins, and GL_SCREEN selected.
        bool gl_screen = true;
        // The near and far planes of the projection are -depth and depth.
        double depth = 1;
        // The window is cleared to GL_VM_BACKGROUND, depth buffer too.
        bool clear = false;
    };
    setup gl;

    vel_vm *vm = nullptr;
    vel_vm_thread *th = nullptr;

    void SetUp() override
    {
        xvfb_gl_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test_base_start();
        vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "test"));
        ASSERT_NE(vm, nullptr);
        ASSERT_EQ(vel_vm_init(vm), 0);
        vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, vm);
        if (gl.gl_screen) {
            set_window_variables();
            if (HasFatalFailure()) return;
            th = builtin_new_thread(vm);
        }
        glDrawBuffer(GL_BACK);
        glReadBuffer(GL_BACK);
        view(WINDOW, WINDOW);
        if (gl.gl_screen) vel_vm_set_screen(GL_SCREEN, vm);
        if (gl.clear) clear(GL_VM_BACKGROUND);
    }

    void TearDown() override
    {
        delete th;
        th = nullptr;
        if (vm) {
            // Textures the VM queued for deletion go while the context is
            // still current.
            vel_vm_deinit(vm);
            bmem_free(vm);
            vm_gone();
            testing::internal::CaptureStdout();
            const int leaked = test_base_stop();
            const std::string report = testing::internal::GetCapturedStdout();
            EXPECT_EQ(leaked, 0) << report;
        }
        xvfb_gl_test::TearDown();
    }

    // Runs after the VM is freed and before the engine's leak check, for
    // what a derived fixture started besides the VM.
    virtual void vm_gone() {}

    // The window size the host writes into its fixed variables, by which
    // the OpenGL screen centres its model-view matrix.
    void set_window_variables()
    {
        if (vm->vars_num < VEL_FIXED_VARS) {
            const size_t old = vm->vars_num;
            vm->vars_num = VEL_FIXED_VARS;
            vel_vm_resize_variables(vm);
            ASSERT_NE(vm->var_values, nullptr);
            for (size_t n = old; n < VEL_FIXED_VARS; n++) {
                vm->var_values[n].raw = 0;
                vm->var_types[n] = VEL_TYPE_INT;
                vm->var_names[n] = nullptr;
            }
        }
        for (size_t n : {(size_t)VEL_VAR_WINDOW_XSIZE, (size_t)VEL_VAR_WINDOW_YSIZE}) {
            vm->var_types[n] = VEL_TYPE_INT;
            vm->var_values[n].raw = 0;
            vm->var_values[n].i = WINDOW;
        }
    }

    // Pixel coordinates from the top left, as the host sets up its view.
    void view(int width, int height)
    {
        glViewport(0, 0, width, height);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, width, height, 0, -gl.depth, gl.depth);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
    }

    void clear(uint32_t colour)
    {
        glClearColor((colour & 255) / 255.0f, (colour >> 8 & 255) / 255.0f,
                     (colour >> 16 & 255) / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    // Calls built-in `number` through the handler table with the
    // parameters on the thread's stack, checking the slot after them.
    arg call(uint32_t number, const std::vector<arg> &args)
    {
        return builtin_call(vel_vm_builtin_handlers[number], number, args, builtin_call_checks{},
                            th, vm);
    }

    // The colour 0x00BBGGRR at (x, y) from the top of a buffer `height`
    // pixels high.
    uint32_t pixel(int x, int y, int height = WINDOW)
    {
        uint8_t rgba[4] = {0, 0, 0, 0};
        glReadPixels(x, height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        return (uint32_t)rgba[0] | (uint32_t)rgba[1] << 8 | (uint32_t)rgba[2] << 16;
    }
};
