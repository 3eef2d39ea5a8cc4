// The window on Linux: GTK 3 with WebKitGTK. The page is shown from the engine itself, through
// its link with the access token (http://127.0.0.1:8080/?token=...), never as a local file, so
// it runs under a trusted loopback origin; until the engine answers there, the view shows a
// small local "starting" page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "launcher/window.h"
#include "server/lifecycle/access_token.h"

namespace ravlen {
namespace {

constexpr auto PROBE_INTERVAL = std::chrono::milliseconds(250);
constexpr double PROBE_TIMEOUT = 2.0;
constexpr int SLOW_START_PROBES = 60;  // about 15 s without an answer: say so on the starting page

const char* const STARTING_PAGE = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
body{font:16px system-ui,sans-serif;background:#f4f6f8;color:#1d2733;display:flex;align-items:center;
justify-content:center;height:100vh;margin:0}main{text-align:center}p{color:#5b6776}</style></head>
<body><main><h1>Ravlen Recovery &amp; Test Pro</h1><p>Starting the engine&hellip;</p></main></body></html>)";

const char* const SLOW_PAGE = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
body{font:16px system-ui,sans-serif;background:#f4f6f8;color:#1d2733;display:flex;align-items:center;
justify-content:center;height:100vh;margin:0}main{text-align:center;max-width:36rem}p{color:#5b6776}</style></head>
<body><main><h1>Ravlen Recovery &amp; Test Pro</h1><p>The engine has not answered on 127.0.0.1:8080 yet.
Another program may be using that port. Still trying&hellip;</p></main></body></html>)";

struct Shown {
    WebKitWebView* view;
    std::string url;
    bool slow;
};

gboolean show_on_main_thread(gpointer data) {
    auto* shown = static_cast<Shown*>(data);
    if (shown->slow) {
        webkit_web_view_load_html(shown->view, SLOW_PAGE, nullptr);
    } else {
        webkit_web_view_load_uri(shown->view, shown->url.c_str());
    }
    delete shown;
    return G_SOURCE_REMOVE;
}

// Asks the engine on the page's port until it answers (ours, or another instance's after an
// attach), then hands the page's link to the main loop.
void wait_for_engine(WebKitWebView* view, std::uint16_t port) {
    for (int probes = 1;; ++probes) {
        if (auto link = ready_page_link(port, PROBE_TIMEOUT)) {
            g_idle_add(show_on_main_thread, new Shown{view, std::move(*link), false});
            return;
        }
        if (probes == SLOW_START_PROBES) g_idle_add(show_on_main_thread, new Shown{view, "", true});
        std::this_thread::sleep_for(PROBE_INTERVAL);
    }
}

// The window's icon in every size the icon folder holds; the window manager picks the one that fits.
void set_icons(const std::string& icon_dir) {
    GList* icons = nullptr;
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        const std::string file = icon_dir + "/ravlen-" + std::to_string(size) + ".png";
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons = g_list_append(icons, icon);
    }
    if (icons == nullptr) return;
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

bool open_display(int& argc, char**& argv) {
    g_set_prgname(DESKTOP_NAME);  // the window's class, matched to the desktop entry
    return gtk_init_check(&argc, &argv) != FALSE;
}

void run_window(const WindowOptions& options) {
    set_icons(options.icon_dir);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry limits{};
    limits.min_width = options.min_width;
    limits.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, STARTING_PAGE, nullptr);
    gtk_widget_show_all(window);

    // The probe thread may outlive the loop; the process ends right after it, so it never
    // touches a destroyed view.
    std::thread(wait_for_engine, view, options.port).detach();
    gtk_main();
}

}  // namespace ravlen
