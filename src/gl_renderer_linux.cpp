// EGL without a window: the surfaceless platform renders on the GPU's render
// node where there is one and falls back to Mesa's software renderer, as the
// web engine's own GL does; the display's default EGL platform serves
// drivers without surfaceless support.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <malloc.h>

#include <cstring>

#include "gl_renderer.h"

namespace telmir {

namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER
using GetString = const unsigned char* (*)(unsigned);

bool hasExtension(const char* list, const char* name) {
    if (list == nullptr) return false;
    const size_t n = std::strlen(name);
    for (const char* at = std::strstr(list, name); at != nullptr; at = std::strstr(at + n, name)) {
        if ((at == list || at[-1] == ' ') && (at[n] == ' ' || at[n] == '\0')) return true;
    }
    return false;
}

std::string rendererOf(EGLDisplay display) {
    if (display == EGL_NO_DISPLAY) return {};
    if (!eglInitialize(display, nullptr, nullptr)) return {};
    std::string name;
    const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
    if (eglBindAPI(EGL_OPENGL_ES_API) && hasExtension(extensions, "EGL_KHR_no_config_context") &&
        hasExtension(extensions, "EGL_KHR_surfaceless_context")) {
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_NONE};
        EGLContext context =
            eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context != EGL_NO_CONTEXT) {
            if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                auto getString = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
                const unsigned char* text = getString ? getString(kGlRenderer) : nullptr;
                if (text != nullptr) name = reinterpret_cast<const char*>(text);
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    return name;
}

}  // namespace

std::string glRendererName() {
    std::string name;
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay != nullptr && hasExtension(client, "EGL_MESA_platform_surfaceless")) {
        name = rendererOf(
            getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
    }
    if (name.empty()) name = rendererOf(eglGetDisplay(EGL_DEFAULT_DISPLAY));
    // The thread's EGL state would otherwise stay until the thread ends.
    eglReleaseThread();
    // The driver's start-up allocations, freed by now, leave about 2.5 MiB of
    // touched pages in this thread's malloc arena, which glibc keeps for
    // reuse that never comes: a probing thread's arena is not used again.
    malloc_trim(0);
    return name;
}

}  // namespace telmir
