// The client's window as it opens: its title, size and limits, and the colour
// under the page until the page paints. The program, its window tests and the
// effects bench open the same window.
#pragma once

#include "shell.h"

namespace telmir {

inline WindowSettings clientWindow() {
    return {.title = "TELMIR",
            .width = 460,
            .height = 720,
            .minWidth = 420,
            .minHeight = 640,
            .red = 10,
            .green = 10,
            .blue = 10,
            .alpha = 255};
}

}  // namespace telmir
