#pragma once
// The native application window with its embedded web view (one platform file implements it).

#include <cstdint>
#include <string>

namespace ravlen {

struct WindowOptions {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // The page's port: its link with the access token is shown once the engine answers there (this
    // process's engine or, after an attach, the other instance's); a local "starting" view until then.
    std::uint16_t port = 0;
    // The folder of the app icon's pictures (ravlen-<size>.png); the window takes every size there.
    std::string icon_dir;
};

// The program's name as the desktop knows it: the desktop entry "ravlen.desktop" and the icon
// "ravlen" of the icon theme, which the window's class (app id) must match for the desktop to
// show that icon beside it.
inline constexpr const char* DESKTOP_NAME = "ravlen";

// Connects to the display. False when there is none (no window can be opened).
bool open_display(int& argc, char**& argv);

// Shows the window and runs its loop on the calling thread until the user closes it.
void run_window(const WindowOptions& options);

}  // namespace ravlen
