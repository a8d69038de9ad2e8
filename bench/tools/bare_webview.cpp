// The desktop program's peer in its benchmark: a bare GTK window of the main
// window's size with one WebKit view loading an address, as little around it
// as a webview program can have. Prints "title <title>" on standard output
// each time the page sets its title; runs until it is killed.
//
// usage: corvane_bare_webview ADDRESS
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_bare_webview ADDRESS\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  // Confined as the desktop program's pages are.
  webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](GObject* view, GParamSpec*, gpointer) {
                     const gchar* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
                     std::printf("title %s\n", title != nullptr ? title : "");
                     std::fflush(stdout);
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
