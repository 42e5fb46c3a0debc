// Baseline for the start-up benchmark: a bare WebKitGTK window (no shell, no plug-ins, no
// command road) that loads the same built page from a directory through its own scheme, sized
// like the application's window.
//
//   tovra_bare_window <page build dir>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Page build directory from the command line; serve prefixes every requested path with it, so it
// must be set before the first load.
std::string root;

// Answers each tovra: request from root by reading the named file whole into memory and returning
// it as one response, typed by the path's extension.
void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    std::ifstream in(root + path, std::ios::binary);
    // A path that cannot be opened is answered with root's index.html instead.
    if (!in) in.open(root + "/index.html", std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), {}};
    // Chosen from the requested path: "/app.js" gives text/javascript, and any extension not
    // listed, the "/" mapped to "/index.html" included, gives text/html.
    const char* type = path.ends_with(".js")     ? "text/javascript"
                       : path.ends_with(".css")  ? "text/css"
                       : path.ends_with(".png")  ? "image/png"
                       : path.ends_with(".webp") ? "image/webp"
                       : path.ends_with(".ttf")  ? "font/ttf"
                       : path.ends_with(".json") ? "application/json"
                                                 : "text/html";
    // g_bytes_new copies body, so the local string may go when serve returns; the unrefs below
    // drop only the references taken here.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    root = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    // The scheme is registered on the context before the view is built from it, so the first load
    // already reaches serve.
    webkit_web_context_register_uri_scheme(context, "tovra", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "tovra");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 720);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "tovra://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
}
