// wm_gl_api: the OpenGL functions the engine calls, fetched from the
// system's OpenGL library when the first window opens.
//
// The library is not linked: loading it (and the X and GL libraries behind
// it) costs every start of every process, also of the headless runner and
// of programs that never open a window. The first call of any entry loads
// it (the window device loads it when it opens the window) and fills the
// table with the library's functions. When the library is missing, the
// entries do nothing and return 0, which is what the library itself does
// on a thread without a current context. Call sites name the functions
// through the table: gl_api.glClear(GL_COLOR_BUFFER_BIT).
#pragma once

#include <GL/gl.h>

// Every OpenGL function the engine, the VM and the built-ins call. Adding a
// call to a new function means adding its name here.
#define WM_GL_FUNCTIONS(X)                                                                        \
    X(glBindTexture)                                                                              \
    X(glBlendFunc)                                                                                \
    X(glClear)                                                                                    \
    X(glClearColor)                                                                               \
    X(glClearDepth)                                                                               \
    X(glClearStencil)                                                                             \
    X(glColor4ub)                                                                                 \
    X(glColorPointer)                                                                             \
    X(glDeleteTextures)                                                                           \
    X(glDepthFunc)                                                                                \
    X(glDisable)                                                                                  \
    X(glDisableClientState)                                                                       \
    X(glDrawArrays)                                                                               \
    X(glEnable)                                                                                   \
    X(glEnableClientState)                                                                        \
    X(glFlush)                                                                                    \
    X(glGenTextures)                                                                              \
    X(glGetError)                                                                                 \
    X(glGetIntegerv)                                                                              \
    X(glGetString)                                                                                \
    X(glLoadIdentity)                                                                             \
    X(glMatrixMode)                                                                               \
    X(glMultMatrixf)                                                                              \
    X(glOrtho)                                                                                    \
    X(glPixelStorei)                                                                              \
    X(glPopMatrix)                                                                                \
    X(glPushMatrix)                                                                               \
    X(glReadPixels)                                                                               \
    X(glRecti)                                                                                    \
    X(glRotatef)                                                                                  \
    X(glScalef)                                                                                   \
    X(glTexCoordPointer)                                                                          \
    X(glTexImage2D)                                                                               \
    X(glTexParameteri)                                                                            \
    X(glTranslatef)                                                                               \
    X(glVertexPointer)                                                                            \
    X(glViewport)

// One pointer per function, of the type the OpenGL header declares.
struct wm_gl_api {
#define WM_GL_API_FIELD(name) decltype(&::name) name;
    WM_GL_FUNCTIONS(WM_GL_API_FIELD)
#undef WM_GL_API_FIELD
};

extern wm_gl_api gl_api;

// Loads the OpenGL library (once, from any thread; it stays loaded) and
// fills the table. Returns the library's handle, for the window device's
// GLX functions, or null with a log line (on the first call) when the
// library or one of its functions is missing.
void *wm_gl_load();
