#pragma once

#include <windows.h>

namespace quorvel::win {

// Makes the process per-monitor DPI aware (version 2 where the system has
// it, then the older per-monitor and system-wide kinds), so that window
// sizes, monitor rectangles and captured pixels are the monitors' own
// rather than scaled by the system. Call before any window exists.
void become_dpi_aware();

// The DPI of the monitor a window is on (96 = 100 %).
UINT window_dpi(HWND window);

// A length in logical pixels at a DPI.
int scale_for_dpi(int logical, UINT dpi);

// The outer size of a window whose client area is `client`, at a DPI.
SIZE outer_size_for_dpi(SIZE client, DWORD style, DWORD ex_style, UINT dpi);

}  // namespace quorvel::win
