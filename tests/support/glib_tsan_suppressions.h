// Include in exactly one file of a test program that calls into GLib (GIO,
// libsecret). GLib synchronises its worker threads with its own futex-based
// locks, which ThreadSanitizer cannot see in the uninstrumented library, so
// it reports races between those threads and the caller that are not there.
// Only frames inside these libraries are excused; races in our own code
// still show.
#pragma once

extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libsecret-1.so\n";
}
