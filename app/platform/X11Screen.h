// The desktop through X11: windows from the window tree (a window manager's frames are
// followed to their clients for the app and title), displays from RandR, and pictures put
// together from each window's own pixels (Composite), so a covered window is read whole and
// the app's own windows can be left out of a display. MIT-SHM carries the pixels when the
// server is local; XFixes gives the cursor.
#pragma once

#include "ScreenCapture.h"

#include <memory>
#include <string>

// A connection of its own to the X display (each thread opens one; nullptr = $DISPLAY).
// nullptr with a reason when the display cannot be opened or lacks Composite.
std::unique_ptr<ScreenCapture> openX11Screen(const char* displayName, std::string& error);
