// The web view's own costs, for comparison with the client's figures in
// window_bench.sh: a window of the client's size holding a bare web view with
// the client's rendering settings, showing an almost empty page.
//   bare_webview static   dark page, one line of text, nothing moving
//   bare_webview layer    the same page plus one transparent layer over the
//                         whole window moved down 1px every 120 ms, which is
//                         the least any scan-line drift of 100px in 12s can
//                         ask of the web view
// Like the client, the window is shown once the first load has finished, so
// the bench times both the same way; it runs until closed or killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kStaticPage = R"(<!doctype html><html><head><style>
html,body{margin:0;height:100%;background:#0a0a0a;color:#00ff5a;font-family:monospace}
</style></head><body><p>TELMIR</p></body></html>)";

constexpr const char* kLayerPage = R"(<!doctype html><html><head><style>
html,body{margin:0;height:100%;background:#0a0a0a;color:#00ff5a;font-family:monospace}
#layer{position:fixed;left:0;right:0;top:-102px;height:calc(100% + 102px);pointer-events:none;
  will-change:transform;animation:drift 12s steps(100,end) infinite}
@keyframes drift{from{transform:translateY(0)}to{transform:translateY(100px)}}
</style></head><body><p>TELMIR</p><div id="layer"></div></body></html>)";

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    static bool shown = false;
    if (event != WEBKIT_LOAD_FINISHED || shown) return;
    shown = true;
    gtk_widget_show_all(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
    const char* page = nullptr;
    if (argc == 2 && std::strcmp(argv[1], "static") == 0) page = kStaticPage;
    if (argc == 2 && std::strcmp(argv[1], "layer") == 0) page = kLayerPage;
    if (page == nullptr) {
        std::fprintf(stderr, "usage: bare_webview static|layer\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "cannot open a display\n");
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);  // owned by GTK's toplevel list
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 460, 720);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitSettings* settings = webkit_settings_new();  // owned until handed to the view
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);  // floating, sunk by the window
    g_object_unref(settings);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), window);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_realize(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_main();
    return 0;
}
