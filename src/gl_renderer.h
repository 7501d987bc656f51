// The name of the GL renderer this machine gives a program, as glGetString
// reports it (e.g. "llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa Intel(R) UHD
// Graphics 620 (KBL GT2)"); empty when no GL context can be made.
#pragma once

#include <string>

namespace telmir {

// Brings up a throw-away context on the default GPU without a window, reads
// the name and tears everything down again; takes a few tens of
// milliseconds, so callers run it beside other start-up work. Safe on any
// thread.
std::string glRendererName();

}  // namespace telmir
