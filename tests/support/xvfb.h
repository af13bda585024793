// A private X server (Xvfb) with an OpenGL context, for tests that draw
// with real OpenGL (Mesa's software renderer).
//
// Every test process starts its own server on a display number of its own,
// so tests run in parallel without sharing one. The X11 and GLX types stay
// out of this header: their macros (None, Bool, Status...) would clash with
// the code that includes it.
#pragma once

#include <gtest/gtest.h>
#include <string>

struct test_xvfb {
    int pid;                // Xvfb's process id, 0 when none runs
    int display_number;     // the server's display, -1 before start
    void *display;          // Display *
    unsigned long window;   // Window with a double-buffered RGBA visual and depth
    unsigned long colormap; // Colormap of the window's visual
    void *context;          // GLXContext, current on the starting thread
    int width;
    int height;
};

enum {
    TEST_XVFB_OK = 0,
    TEST_XVFB_MISSING = 1, // Xvfb is not installed: the test should skip
    TEST_XVFB_FAILED = -1,
};

// Starts Xvfb on a free display between :90 and :199, opens a width x height
// window with a GLX context and makes the context current. TEST_XVFB_OK, or
// another result with the reason in *why; on failure nothing is left running.
int test_xvfb_start(test_xvfb *x, int width, int height, std::string *why);
// Starts only the server, for code that opens its own display and window:
// no connection is made. TEST_XVFB_OK, or another result with the reason.
int test_xvfb_start_server(test_xvfb *x, std::string *why);
// Destroys the context and the window and stops the server by its process
// id. Safe on a record that never started.
void test_xvfb_stop(test_xvfb *x);

// Keeps Mesa's libraries loaded once a context of the code under test has
// loaded them, so that their globals stay reachable for the leak checker
// after the display closes (test_xvfb_start does this for its own context).
void test_xvfb_keep_gl_loaded();
// An OpenGL extension function by name (through GLX), null when unknown.
void *test_gl_proc(const char *name);

// Seen from a connection of the test (a Display *): the top-level window
// whose title is exactly title, 0 when none; and the window's pixel at
// (x, y) as 0xRRGGBB, ~0 when it cannot be read (no such window, or the
// point outside it). Read errors are reported to the caller this way only
// when the connection's error handler does not end the process.
unsigned long test_x_window_by_title(void *display, const char *title);
unsigned long test_x_pixel(void *display, unsigned long window, int x, int y);

// A test with its own server and a current OpenGL context on a 64 x 64
// window. It skips when Xvfb is missing. A fixture that overrides SetUp
// calls this one first and returns when IsSkipped() or HasFatalFailure().
class xvfb_gl_test : public ::testing::Test {
  protected:
    test_xvfb xvfb = {0, -1, nullptr, 0, 0, nullptr, 0, 0};
    void SetUp() override;
    void TearDown() override;
};
