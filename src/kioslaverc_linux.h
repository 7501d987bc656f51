// The KDE Plasma desktop's own proxy setting: group [Proxy Settings] of
// kioslaverc in the user's configuration folder, which KDE programs read.
#pragma once

#include <string>

#include "errors.h"

namespace telmir {

// Whether the desktop is KDE Plasma (XDG_CURRENT_DESKTOP names KDE).
bool kdeDesktop();

// Points KDE at `host`:`port` for HTTP and HTTPS, recording what it replaces
// ("kioslaverc-before.json" beside the session) unless it points there
// already; then asks running programs to read the setting again.
Result<void> kdeSetProxy(const std::string& host, int port);

// Whether KDE's setting points at `host`:`port`.
bool kdePointsAt(const std::string& host, int port);

// Gives back what kdeSetProxy replaced while KDE still points at
// `host`:`port`; a setting the user changed meanwhile stays. Without a
// usable record, only a setting that points there is switched off.
Result<void> kdeUnsetProxy(const std::string& host, int port);

}  // namespace telmir
