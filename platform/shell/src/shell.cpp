/*
 * Runs the GTK and WebKit application shell. Builder gathers plug-ins, hooks and state into an
 * App::Impl. App::run starts a GtkApplication whose startup signal makes the web context with the
 * asset and command schemes, and whose local command-line signal calls start() to create windows
 * and schedule the setup hook. Pages call native code through command-scheme requests, which are
 * checked, parsed and dispatched to built-in commands, plug-ins or the application handler, then
 * answered through a Resolver on the default main context. Events travel back as __deliver calls
 * evaluated in the windows that own matching listeners.
 */
#include "tovra/shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>

#include "bridge_script.hpp"
#include "shell_internal.hpp"
#include "tovra/shell/paths.hpp"
#include "tovra/shell/request_body.hpp"
#include "tovra/shell/startup_trace.hpp"

namespace tovra::shell {

namespace {

// Upper bound on a command request body, 16 MiB; the refusal text in on_command_request states the
// same figure.
constexpr std::size_t max_body = 16 * 1024 * 1024;

// 32 hex digits drawn from std::random_device, a new value for each Impl and so for each run.
std::string random_token() {
    std::random_device rd;
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += digits[rd() % 16];
    return out;
}

std::filesystem::path executable_dir() {
    return executable_path().parent_path();
}

// Malformed escapes are copied as they stand, and '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) &&
            g_ascii_isxdigit(s[i + 2])) {
            out += static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 +
                                     g_ascii_xdigit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Returns the decoded value of the first pair whose raw key equals key, or an empty string when
// none does. For "kind=raw&t=ab%31" and key "t" the result is "ab1".
std::string query_value(std::string_view query, std::string_view key) {
    for (std::size_t start = 0; start <= query.size();) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        auto pair = query.substr(start, end - start);
        if (auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == key)
            return percent_decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return {};
}

// Builds a WebKit response from body and finishes the request. The memory stream takes its own
// reference on body, so callers still drop theirs afterwards.
void finish_request(WebKitURISchemeRequest* request, guint status, const char* reason,
                    const std::string& content_type,
                    std::vector<std::pair<std::string, std::string>> headers, GBytes* body) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    bool has_type = false;
    for (const auto& [k, v] : headers) {
        // Header names are compared case-insensitively, so a caller's "content-type" also counts.
        has_type |= g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0;
        soup_message_headers_append(h, k.c_str(), v.c_str());
    }
    // WebKit ignores the response's content type once headers are set: keep it in the headers.
    if (!has_type) soup_message_headers_append(h, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

// ---- windows -------------------------------------------------------------------------------

class GtkShellWindow final : public Window {
  public:
    // Wraps one GTK window and its web view. Both pointers are null before create() and after
    // destruction, and every Window method checks window_ first, so calls on a closed window do
    // nothing.
    GtkShellWindow(App& app, App::Impl& impl, WindowConfig config)
        : app_(app), impl_(impl), config_(std::move(config)) {}
    const std::string& label() const override { return config_.label; }
    App& app() override { return app_; }
    void unminimize() override {
        if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
    }
    void show() override {
        if (window_) gtk_widget_show(window_);
    }
    void set_focus() override {
        if (window_) gtk_window_present(GTK_WINDOW(window_));
    }
    void hide() override {
        if (window_) gtk_widget_hide(window_);
    }
    void close() override {
        if (window_) gtk_window_close(GTK_WINDOW(window_));
    }
    void* native_window() override { return window_; }
    void* native_web_view() override { return view_; }

    void create(GtkApplication* gtk_app, WebKitWebContext* context, bool automation);
    WebKitWebView* view() const { return view_; }
    const WindowConfig& config() const { return config_; }

  private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
    static gboolean on_first_draw(GtkWidget*, cairo_t*, gpointer self);
    static gboolean on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    // Runs every window-event hook. When prevented is given, it receives the event's
    // close_prevented flag after all hooks have run.
    void fire(WindowEvent::Kind kind, bool* prevented = nullptr);

    App& app_;
    App::Impl& impl_;
    WindowConfig config_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Set at the first load commit; on_first_draw ignores draws until then.
    bool committed_ = false;
    // Handler id of the first-draw probe, disconnected and zeroed once the first frame after a
    // commit is drawn.
    gulong first_draw_ = 0;
};

// ---- application internals -----------------------------------------------------------------

struct App::Impl {
    App* self = nullptr;
    AppConfig config;
    std::vector<std::unique_ptr<Plugin>> plugins;
    // Shared with the Builder until build() moves it here.
    std::shared_ptr<StateRegistry> state;
    SetupHook setup;
    CommandHandler handler;
    std::vector<WindowEventHook> window_hooks;
    RunEventHook run_hook;
    rt::Runtime* runtime = nullptr;
    std::vector<std::string> args;
    std::unique_ptr<XdgPathResolver> paths;
    SecondInstanceHook second_instance;
    bool single_instance = false;
    bool automation = false;
    bool started = false;
    bool restart_requested = false;
    // The setup hook waits for the first page so that it does not hold up its first paint;
    // commands that come before it has run are answered after it.
    bool setup_pending = false;
    // Gates command handling: until run_setup has finished the hook, on_command_request parks
    // requests instead of answering them.
    bool setup_ran = false;
    // Source id of the fallback timer that stops setup from waiting forever; zero when no timer is
    // pending.
    guint setup_timer = 0;
    // Each parked request holds a reference taken when it was parked, which run_setup releases
    // after replaying it.
    std::vector<WebKitURISchemeRequest*> parked_commands;
    // The secret compared against each command request's "t" parameter and written into the
    // injected bridge script.
    std::string token = random_token();

    GtkApplication* gtk_app = nullptr;
    WebKitWebContext* context = nullptr;
    // std::less<> allows lookups by string_view, as App::get_window does.
    std::map<std::string, std::unique_ptr<GtkShellWindow>, std::less<>> windows;
    // Cleared by finish() and after g_application_run returns. emit, queued deliveries and
    // run_setup test it before doing work, and it is atomic so it can be read outside the main
    // loop.
    std::atomic<bool> alive{true};
    int exit_code = 0;

    // Event listeners: id -> (event, window label).
    std::map<std::uint32_t, std::pair<std::string, std::string>> listeners;
    // Listener ids start at 1 and increase by one with each listen.
    std::uint32_t next_listener = 1;

    // Linear search by view, returning null for a view that belongs to no window of this
    // application.
    GtkShellWindow* window_of(WebKitWebView* view) {
        for (auto& [label, w] : windows)
            if (w->view() == view) return w.get();
        return nullptr;
    }

    void fire_window_event(Window& window, WindowEvent& event) {
        for (auto& hook : window_hooks) hook(window, event);
    }

    void start();
    void page_shown();
    void run_setup();
    void create_window(const WindowConfig& config);
    void window_destroyed(const std::string& label);
    void finish(int code);
    void deliver(const std::string& event, const std::string& payload);
    bool queue_event(std::string_view event, std::string payload);
    void on_asset_request(WebKitURISchemeRequest* request);
    void on_command_request(WebKitURISchemeRequest* request);
    void dispatch(Window& window, Invoke call);
};

namespace detail {
// Gives code outside this file a way to reach Impl::deliver.
void deliver_event(App::Impl& impl, const std::string& event, const std::string& payload) {
    impl.deliver(event, payload);
}
}  // namespace detail

void GtkShellWindow::create(GtkApplication* gtk_app, WebKitWebContext* context, bool automation) {
    window_ = gtk_application_window_new(gtk_app);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, config_.title.c_str());
    gtk_window_set_default_size(win, config_.width, config_.height);
    // Minimum-size hints are set only when a positive minimum is configured, so a zero in both
    // leaves the window unconstrained.
    if (config_.min_width > 0 || config_.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = config_.min_width;
        geometry.min_height = config_.min_height;
        gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(win, config_.resizable);
    gtk_window_set_decorated(win, config_.decorations);
    const Icon& icon = impl_.config.icon;
    // The icon is used only when its RGBA data is exactly width × height × 4 bytes, e.g. 4096
    // bytes for 32 × 32; otherwise the window keeps the default icon.
    if (icon.width > 0 &&
        icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      icon.width, icon.height, icon.width * 4);
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = detail::bridge_script;
    // 7 is the length of "@TOKEN@"; the per-run token is written into the script before injection.
    script.replace(script.find("@TOKEN@"), 7, impl_.token);
    // The script is injected only into top frames whose URL matches the application origin
    // followed by anything.
    const std::string allow = std::string(app_origin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    // The view was built with this content manager, so the local reference is dropped here.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    // The draw probe is connected after the default handler, and its id is kept so the probe can
    // remove itself.
    first_draw_ = g_signal_connect_after(view_, "draw", G_CALLBACK(on_first_draw), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_crashed), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The configured url is appended directly to the origin, so it is expected to begin with "/".
    const std::string url = std::string(app_origin) + config_.url;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    if (config_.visible) {
        gtk_widget_show(window_);
        if (config_.focus) gtk_window_present(win);
    }
}

void GtkShellWindow::fire(WindowEvent::Kind kind, bool* prevented) {
    WindowEvent event{kind};
    impl_.fire_window_event(*this, event);
    // The flag is read after every hook has run, so any one hook can keep the window open.
    if (prevented) *prevented = event.close_prevented;
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    bool prevented = false;
    static_cast<GtkShellWindow*>(self)->fire(WindowEvent::Kind::close_requested, &prevented);
    // TRUE stops GTK's default handler, so the window stays open when a hook prevented the close.
    return prevented ? TRUE : FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    w->fire(WindowEvent::Kind::destroyed);
    // Cleared so the Window methods and deliver see a closed window before the object itself is
    // erased.
    w->window_ = nullptr;
    w->view_ = nullptr;
    // Leave the signal handler before the window object goes.
    std::string label = w->config_.label;
    App::Impl* impl = &w->impl_;
    // The heap pair owns the label copy and is freed by the destroy notify whether or not the idle
    // callback runs. window_destroyed then erases this window's listeners and the window object.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<std::pair<App::Impl*, std::string>*>(data);
            job->first->window_destroyed(job->second);
            return G_SOURCE_REMOVE;
        },
        new std::pair<App::Impl*, std::string>(impl, label),
        [](gpointer data) { delete static_cast<std::pair<App::Impl*, std::string>*>(data); });
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->fire(WindowEvent::Kind::focused);
    // FALSE lets GTK's own focus handling continue.
    return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->fire(WindowEvent::Kind::unfocused);
    return FALSE;
}

namespace {

// A new window asked for by our own page: an https address goes to the system's browser (the
// page's fallback when the opener's scope refuses an address, such as a licence's source); any
// other scheme, or a request from a page that is not ours, opens nothing.
void open_new_window(WebKitWebView* view, const std::string& uri) {
    // Only a page currently showing the application's own origin may open anything.
    const char* current = webkit_web_view_get_uri(view);
    const std::string own = std::string(app_origin) + "/";
    if (!current || !std::string_view(current).starts_with(own)) return;
    GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    // Requires an https scheme compared case-insensitively and a non-empty host; mailto:, http:
    // and unparsable addresses are refused with a log line.
    const bool https = parsed && g_ascii_strcasecmp(g_uri_get_scheme(parsed), "https") == 0 &&
                       g_uri_get_host(parsed) && *g_uri_get_host(parsed);
    if (parsed) g_uri_unref(parsed);
    if (!https) {
        std::fprintf(stderr, "not opening %s: a new window takes https addresses only\n",
                     uri.c_str());
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::fprintf(stderr, "cannot open %s: %s\n", uri.c_str(), error->message);
        g_error_free(error);
    }
}

}  // namespace

// Only the application's own pages load in the view. Links elsewhere go to the system's URL
// opener within the configured scope; new windows are opened as above; nothing else gets a view.
gboolean GtkShellWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    // Response decisions go to WebKit's default handling; only navigation and new-window requests
    // are decided here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    const std::string own = std::string(app_origin) + "/";
    // Navigations to the application's own origin load in the view. A new-window request for the
    // own origin is not covered here and falls through to be ignored below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (uri.starts_with(own) || uri == app_origin)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // about:blank is allowed only when the application runs under automation.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri == "about:blank" &&
        w->impl_.automation) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Every other request is ignored before anything is handed out, so the view itself never
    // leaves the application's pages.
    webkit_policy_decision_ignore(decision);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        open_new_window(view, uri);
        return TRUE;
    }
    // A navigation elsewhere reaches the system opener only when the user triggered it, and only
    // within the URL scope; script-driven ones are dropped silently.
    if (webkit_navigation_action_is_user_gesture(action))
        detail::open_in_system(w->impl_.config, uri);
    return TRUE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                     gpointer) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (const char* uri = webkit_uri_request_get_uri(request)) open_new_window(view, uri);
    // Returning null tells WebKit that no view was created for the request.
    return nullptr;
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (event == WEBKIT_LOAD_FINISHED) {
        startup_step("page loaded");
        // page_shown acts only on its first effective call, so later loads and reloads leave setup
        // alone.
        w->impl_.page_shown();
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (!w->committed_) startup_step("page committed");
    w->committed_ = true;
    // A new document has none of the old one's handlers.
    std::erase_if(w->impl_.listeners,
                  [&](const auto& entry) { return entry.second.second == w->label(); });
}

gboolean GtkShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                        gpointer self) {
    // A failed load also releases the waiting setup hook; returning FALSE keeps WebKit's own error
    // handling.
    static_cast<GtkShellWindow*>(self)->impl_.page_shown();
    return FALSE;
}

gboolean GtkShellWindow::on_first_draw(GtkWidget* widget, cairo_t*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    // Draws before the first commit belong to the empty view and are not reported.
    if (!w->committed_) return FALSE;
    startup_step("page first drawn");
    g_signal_handler_disconnect(widget, w->first_draw_);
    w->first_draw_ = 0;
    return FALSE;
}

gboolean GtkShellWindow::on_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer self) {
    std::fprintf(stderr, "web process ended (%d); reloading the page\n", static_cast<int>(reason));
    // Releases the setup hook in case it was still waiting for this page. TRUE marks the
    // termination as handled after the reload is started.
    static_cast<GtkShellWindow*>(self)->impl_.page_shown();
    webkit_web_view_reload(view);
    return TRUE;
}

// ---- start, windows, exit ------------------------------------------------------------------

void App::Impl::create_window(const WindowConfig& wc) {
    // The window is stored under its label before create() loads its page, so lookups by label
    // already find it.
    auto window = std::make_unique<GtkShellWindow>(*self, *this, wc);
    auto* raw = window.get();
    windows[wc.label] = std::move(window);
    raw->create(gtk_app, context, automation);
}

// How long the setup hook waits at most for the first page (one that never ends its load).
constexpr guint setup_wait_ms = 5000;

void App::Impl::start() {
    // Guarded because start is reached from the local command-line signal and must create windows
    // and run setup only once.
    if (started) return;
    started = true;
    startup_step("event loop ready");
    // Plug-ins are initialized before any window exists, so they are ready before a page can send
    // a command.
    for (auto& plugin : plugins) plugin->initialize(*self);
    for (const auto& wc : config.windows)
        if (wc.create && !windows.count(wc.label)) create_window(wc);
    startup_step("windows created");
    // With every configured window marked not to be created, there is no page to wait for and
    // setup runs at once.
    if (windows.empty()) {
        run_setup();
        return;
    }
    // The web process starts and loads the page meanwhile; the setup hook runs once the first
    // page has loaded (or failed to), so its work does not compete with the first paint.
    setup_pending = true;
    // Fallback in case the first page never finishes nor fails its load: after 5000 ms the timer
    // calls page_shown itself and zeroes its id first, so page_shown does not remove a source that
    // has already fired.
    setup_timer = g_timeout_add(
        setup_wait_ms,
        [](gpointer data) -> gboolean {
            auto* im = static_cast<Impl*>(data);
            im->setup_timer = 0;
            im->page_shown();
            return G_SOURCE_REMOVE;
        },
        this);
}

void App::Impl::page_shown() {
    // Only the first call after start() acts, and it cancels the fallback timer so setup cannot be
    // scheduled twice.
    if (!setup_pending) return;
    setup_pending = false;
    if (setup_timer) g_source_remove(setup_timer);
    setup_timer = 0;
    // After what the loop has queued for the page (its first frame among it).
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->run_setup();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void App::Impl::run_setup() {
    // Skipped when the application has already finished before the idle ran.
    if (!alive) return;
    startup_step("setup starting");
    if (setup) {
        if (auto result = setup(*self); !result) {
            std::fprintf(stderr, "application setup failed: %s\n", result.error().c_str());
            std::fflush(stderr);
            // A failed setup hook ends the process with status 1 at once, without the run hook's
            // exit event and without static destructors.
            std::_Exit(1);
        }
    }
    startup_step("setup done");
    setup_ran = true;
    // The list is emptied before the replay and setup_ran is already true, so every parked request
    // is now checked and answered; the unref balances the reference taken when it was parked.
    for (auto* request : std::exchange(parked_commands, {})) {
        on_command_request(request);
        g_object_unref(request);
    }
    RunEvent ready{RunEvent::Kind::ready, std::nullopt};
    if (run_hook) run_hook(*self, ready);
}

void App::Impl::window_destroyed(const std::string& label) {
    // Listeners of the closed window are dropped before the window object itself is destroyed.
    std::erase_if(listeners, [&](const auto& entry) { return entry.second.second == label; });
    windows.erase(label);
    // Closing the last window asks to exit through the run hook, which may prevent it.
    if (windows.empty() && alive) self->request_exit();
}

void App::Impl::finish(int code) {
    // Only the first call records the code and quits; later calls return at once.
    if (!alive.exchange(false)) return;
    exit_code = code;
    // Ends g_application_run even though startup put a hold on the application.
    g_application_quit(G_APPLICATION(gtk_app));
}

void App::Impl::deliver(const std::string& event, const std::string& payload) {
    // Groups listener ids by window so each window gets one script call. For example, listeners 3
    // and 7 of window "main" on "tick" give __deliver("tick",[3,7],payload).
    std::map<std::string, std::vector<std::uint32_t>> by_window;
    for (const auto& [id, entry] : listeners)
        if (entry.first == event) by_window[entry.second].push_back(id);
    for (const auto& [label, ids] : by_window) {
        auto it = windows.find(label);
        if (it == windows.end() || !it->second->view()) continue;
        std::string script = "window.__TOVRA_INTERNALS__&&window.__TOVRA_INTERNALS__.__deliver(" +
                             nlohmann::json(event).dump() + ",[";
        for (std::size_t i = 0; i < ids.size(); ++i)
            script += (i ? "," : "") + std::to_string(ids[i]);
        script += "]," + payload + ")";
        // The result is not awaited. On a page without the bridge object, the && guard makes the
        // script do nothing.
        webkit_web_view_evaluate_javascript(it->second->view(), script.c_str(), -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

void App::Impl::on_asset_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Without an asset table every asset request fails as not found.
    if (!config.assets) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset table");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto reply = serve_asset(*config.assets, uri, {config.csp, app_origin});
    if (!reply) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, reply.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap, where the GBytes free function deletes it once the last
    // reference, including the response stream's, is gone.
    auto* body = new std::vector<std::uint8_t>(std::move(reply->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    finish_request(request, 200, "OK", reply->content_type, std::move(reply->headers), bytes);
    g_bytes_unref(bytes);
}

namespace {

// Maps reply kinds to HTTP: ok gives 200 with JSON, error gives 400 with JSON, refusal gives 403
// with plain text. The bridge script parses and throws the 400 body, and throws the 403 text as it
// stands.
void answer(WebKitURISchemeRequest* request, const Reply& reply) {
    guint status = 200;
    const char* reason = "OK";
    std::string type = "application/json";
    if (reply.kind == Reply::Kind::error) {
        status = 400;
        reason = "Bad Request";
    } else if (reply.kind == Reply::Kind::refusal) {
        status = 403;
        reason = "Forbidden";
        type = "text/plain; charset=utf-8";
    }
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    finish_request(
        request, status, reason, type,
        {{"Access-Control-Allow-Origin", std::string(app_origin)}, {"Cache-Control", "no-store"}},
        bytes);
    g_bytes_unref(bytes);
}

void refuse_request(WebKitURISchemeRequest* request, std::string text) {
    answer(request, {Reply::Kind::refusal, std::move(text)});
}

}  // namespace

// Handles one command-scheme request. In order it checks origin and token, requires POST, requires
// a named command, reads and limits the body, and parses it unless kind=raw. It then dispatches
// with a Resolver that answers on the default main context.
void App::Impl::on_command_request(WebKitURISchemeRequest* request) {
    // Requests are parked before any check, so even those that will be refused wait until setup
    // has run.
    if (!setup_ran) {
        parked_commands.push_back(request);
        g_object_ref(request);
        return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    GtkShellWindow* window = view ? window_of(view) : nullptr;
    const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string own = std::string(app_origin) + "/";

    const auto query_at = uri.find('?');
    const std::string query = query_at == std::string::npos ? "" : uri.substr(query_at + 1);
    const std::string prefix = std::string(command_scheme) + "://localhost/";
    // The command is the percent-decoded path between the prefix and the query. For example,
    // "plugin%3Aevent%7Clisten" decodes to "plugin:event|listen". A URI without the prefix gives
    // an empty command, which is refused below.
    const std::string command =
        uri.starts_with(prefix)
            ? percent_decode(uri.substr(prefix.size(), query_at - prefix.size()))
            : "";

    const CommandOrigin from{window ? window->label() : std::string{}, view_uri ? view_uri : "",
                             origin ? origin : "", query_value(query, "t")};
    // This check requires the window label "main", so past it window is non-null, which the
    // dispatch call at the end relies on.
    if (auto refusal = check_command_origin(from, token)) {
        refuse_request(request, *refusal);
        return;
    }
    if (!method || std::string_view(method) != "POST") {
        refuse_request(request, "commands are sent with POST");
        return;
    }
    if (command.empty()) {
        refuse_request(request, "no command named");
        return;
    }

    // The body: the JSON argument object, or the raw bytes for a raw call.
    std::vector<std::uint8_t> raw;
    // The body is read synchronously in 64 KiB chunks; a short read means the stream has ended.
    if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
        std::uint8_t chunk[64 * 1024];
        GError* error = nullptr;
        for (;;) {
            gsize got = 0;
            if (!g_input_stream_read_all(stream, chunk, sizeof chunk, &got, nullptr, &error)) {
                const std::string text = std::string("request body unreadable: ") + error->message;
                g_error_free(error);
                g_object_unref(stream);
                refuse_request(request, text);
                return;
            }
            raw.insert(raw.end(), chunk, chunk + got);
            // The limit is tested after each chunk, so at most one chunk beyond 16 MiB is buffered
            // before the refusal.
            if (raw.size() > max_body) {
                g_object_unref(stream);
                refuse_request(request, "request body larger than 16 MiB");
                return;
            }
            if (got < sizeof chunk) break;
        }
        g_object_unref(stream);
    }
    InvokeBody body;
    std::vector<std::string> duplicate_keys;
    // Only kind=raw keeps the bytes as they are; any other or missing kind is parsed as JSON.
    if (query_value(query, "kind") == "raw") {
        body = std::move(raw);
    } else {
        auto parsed = parse_arguments(raw, command);
        if (!parsed) {
            refuse_request(request, parsed.error());
            return;
        }
        body = std::move(parsed->value);
        duplicate_keys = std::move(parsed->duplicate_keys);
    }

    // This reference keeps the request alive until the answer is sent, and the Job's destroy
    // notify releases it. g_main_context_invoke_full runs the answer on the default main context,
    // at once if the caller already owns that context.
    g_object_ref(request);
    Resolver resolver([request](Reply reply) {
        struct Job {
            WebKitURISchemeRequest* request;
            Reply reply;
        };
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                answer(job->request, job->reply);
                return G_SOURCE_REMOVE;
            },
            new Job{request, std::move(reply)},
            [](gpointer data) {
                auto* job = static_cast<Job*>(data);
                g_object_unref(job->request);
                delete job;
            });
    });
    dispatch(*window, Invoke{command, std::move(body), std::move(resolver), self, window->label(),
                             std::move(duplicate_keys)});
}

// Plug-in commands have the form "plugin:NAME|SUB"; for example, "plugin:event|listen" gives name
// "event" and sub "listen". The capability check uses the full command string and runs before any
// lookup. Built-ins are tried first, then each plug-in of that name in order until one handles the
// call.
void App::Impl::dispatch(Window& window, Invoke call) {
    const std::string& command = call.command;
    if (command.starts_with("plugin:")) {
        const auto bar = command.find('|');
        if (bar == std::string::npos) {
            call.resolver.refuse("Command " + command + " not found");
            return;
        }
        if (!command_granted(config, window.label(), command)) {
            call.resolver.refuse(command + " not allowed on window \"" + window.label() + "\"");
            return;
        }
        // 7 is the length of "plugin:".
        const std::string name = command.substr(7, bar - 7);
        const std::string sub = command.substr(bar + 1);
        if (builtin_plugin_invoke(*self, *this, window, name, sub, call)) return;
        for (auto& plugin : plugins) {
            if (plugin->name() == name && plugin->invoke(*self, window, sub, call)) return;
        }
        call.resolver.refuse("Command " + command + " not found");
        return;
    }
    // A command without the "plugin:" prefix goes to the application's handler, and a handler that
    // declines it, or a missing handler, gives "not found".
    if (!handler || !handler(call)) call.resolver.refuse("Command " + command + " not found");
}

bool builtin_plugin_invoke(App& app, App::Impl& impl, Window& window, const std::string& plugin,
                           const std::string& command, Invoke& call) {
    const nlohmann::json* args = std::get_if<nlohmann::json>(&call.body);
    auto arg = [&](const char* key) -> const nlohmann::json* {
        if (!args || !args->is_object()) return nullptr;
        auto it = args->find(key);
        return it == args->end() ? nullptr : &*it;
    };
    if (plugin == "event" && command == "listen") {
        const auto* event = arg("event");
        if (!event || !event->is_string() || event->get<std::string>().empty()) {
            call.resolver.refuse(
                "invalid args `event` for command `listen`: expected a non-empty string");
            return true;
        }
        // The listener is tied to the calling window, so deliver evaluates its events only in that
        // window.
        const std::uint32_t id = impl.next_listener++;
        impl.listeners[id] = {event->get<std::string>(), window.label()};
        call.resolver.resolve(id);
        return true;
    }
    if (plugin == "event" && command == "unlisten") {
        const auto* id = arg("id");
        // The listener id may be given as "id" or as "eventId".
        if (!id) id = arg("eventId");
        if (!id || !id->is_number_unsigned()) {
            call.resolver.refuse(
                "invalid args `id` for command `unlisten`: expected a listener id");
            return true;
        }
        // Only a listener owned by the calling window is removed. An unknown id, or one owned by
        // another window, still resolves with null.
        auto it = impl.listeners.find(id->get<std::uint32_t>());
        if (it != impl.listeners.end() && it->second.second == window.label())
            impl.listeners.erase(it);
        call.resolver.resolve(nullptr);
        return true;
    }
    if (plugin == "app" && command == "version") {
        call.resolver.resolve(app.config().version);
        return true;
    }
    if (plugin == "app" && command == "name") {
        call.resolver.resolve(app.config().product_name);
        return true;
    }
    if (plugin == "resources" && command == "close") {
        // Plug-ins hand out resource ids (an update found by a check); a call without one
        // releases nothing.
        if (const auto* rid = arg("rid"); rid && rid->is_number_unsigned())
            for (auto& p : impl.plugins) p->close_resource(rid->get<std::uint64_t>());
        call.resolver.resolve(nullptr);
        return true;
    }
    return false;
}

namespace detail {

// Builds the WebKit context: website data and cache go under the app's data and cache directories
// in "webview", and each directory that cannot be resolved is passed as null. Both schemes route
// their requests to impl, so impl must outlive the context.
WebKitWebContext* make_web_context(App::Impl& impl) {
    std::string data_dir, cache_dir;
    if (auto d = impl.paths->app_data_dir()) data_dir = (*d / "webview").string();
    if (auto d = impl.paths->app_cache_dir()) cache_dir = (*d / "webview").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
        "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        context, std::string(asset_scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer im) {
            static_cast<App::Impl*>(im)->on_asset_request(request);
        },
        &impl, nullptr);
    webkit_web_context_register_uri_scheme(
        context, std::string(command_scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer im) {
            static_cast<App::Impl*>(im)->on_command_request(request);
        },
        &impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Both schemes are registered as secure and CORS-enabled.
    for (std::string_view scheme : {asset_scheme, command_scheme}) {
        const std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    if (impl.automation) {
        // Started by a WebDriver: hand the driver window "main"'s view as its browsing context.
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(
            context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer im) {
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*,
                                                gpointer view_owner) -> WebKitWebView* {
                                     auto* in = static_cast<App::Impl*>(view_owner);
                                     if (in->config.windows.empty()) return nullptr;
                                     const auto& first = in->config.windows.front();
                                     if (!in->windows.count(first.label)) in->create_window(first);
                                     return in->windows[first.label]->view();
                                 }),
                                 im);
            }),
            &impl);
    }
    return context;
}

}  // namespace detail

// ---- builder -------------------------------------------------------------------------------

Builder::Builder() : state_(std::make_shared<StateRegistry>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
    window_hooks_.push_back(std::move(hook));
    return *this;
}
Builder& Builder::runtime(rt::Runtime* runtime) {
    runtime_ = runtime;
    return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
    args_ = std::move(args);
    return *this;
}

Builder& Builder::allow_automation(bool allowed) {
    allow_automation_ = allowed;
    return *this;
}

// Checks run in order: a duplicate managed state type, then the identifier (non-empty and valid
// for GApplication), then at least one configured window. The first failure is returned as text.
std::expected<std::unique_ptr<App>, std::string> Builder::build(AppConfig config) {
    if (!duplicate_state_.empty())
        return std::unexpected("state of type " + duplicate_state_.front() + " is already managed");
    if (config.identifier.empty() || !g_application_id_is_valid(config.identifier.c_str()))
        return std::unexpected("invalid application identifier \"" + config.identifier + "\"");
    if (config.windows.empty())
        return std::unexpected(std::string("the configuration has no window"));

    auto impl = std::make_unique<App::Impl>();
    impl->config = std::move(config);
    impl->plugins = std::move(plugins_);
    impl->state = std::move(state_);
    impl->setup = std::move(setup_);
    impl->handler = std::move(handler_);
    impl->window_hooks = std::move(window_hooks_);
    impl->runtime = runtime_;
    impl->args = std::move(args_);
    if (allow_automation_)
        for (const auto& a : impl->args) impl->automation |= a == "--automation";
    impl->paths = std::make_unique<XdgPathResolver>(impl->config.identifier, executable_dir());
    for (auto& plugin : impl->plugins) {
        // Each single-instance plug-in found overwrites the hook, so the last one wins.
        if (auto hook = detail::single_instance_hook(*plugin)) {
            impl->single_instance = true;
            impl->second_instance = std::move(*hook);
        }
    }
    // The builder gets a fresh state registry after handing its own to the application.
    state_ = std::make_shared<StateRegistry>();
    return std::unique_ptr<App>(new App(std::move(impl)));
}

// ---- application ---------------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // Impl keeps a back pointer so callbacks holding only the Impl can reach the App.
    impl_->self = this;
}
App::~App() = default;

Window* App::get_window(std::string_view label) {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second.get();
}

const AppConfig& App::config() const {
    return impl_->config;
}
StateRegistry& App::state() {
    return *impl_->state;
}
const PathResolver& App::paths() const {
    return *impl_->paths;
}

// Calling this without a runtime set on the builder aborts the process.
rt::Runtime& App::runtime() {
    if (!impl_->runtime) {
        std::fputs("the application has no runtime\n", stderr);
        std::abort();
    }
    return *impl_->runtime;
}

// error_handler_t::replace makes invalid UTF-8 in strings come out as U+FFFD instead of throwing.
bool App::emit(std::string_view event, const nlohmann::json& payload) {
    return impl_->queue_event(
        event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool App::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
    return impl_->queue_event(
        event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Returns false only once the application is no longer alive. true means the event was queued, not
// delivered, and alive is checked again when the job runs.
bool App::Impl::queue_event(std::string_view event, std::string payload) {
    if (!alive) return false;
    struct Job {
        Impl* impl;
        std::string event;
        std::string payload;
    };
    auto* job = new Job{this, std::string(event), std::move(payload)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            if (j->impl->alive) j->impl->deliver(j->event, j->payload);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return true;
}

// Sends one payload to a single listener id in the window that registered it. Ids above
// UINT32_MAX, ids no longer registered and closed windows are dropped silently when the job runs.
bool App::emit_to_listener(std::uint64_t listener, const nlohmann::json& payload) {
    if (!impl_->alive) return false;
    struct Job {
        Impl* impl;
        std::uint64_t listener;
        std::string payload;
    };
    auto* job = new Job{impl_.get(), listener,
                        payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            auto* impl = j->impl;
            auto it = impl->listeners.find(static_cast<std::uint32_t>(j->listener));
            // The range test also drops an id whose 32-bit truncation happens to name a live
            // listener.
            if (!impl->alive || j->listener > UINT32_MAX || it == impl->listeners.end())
                return G_SOURCE_REMOVE;
            auto w = impl->windows.find(it->second.second);
            if (w == impl->windows.end() || !w->second->view()) return G_SOURCE_REMOVE;
            const std::string script =
                "window.__TOVRA_INTERNALS__&&window.__TOVRA_INTERNALS__.__deliver(" +
                nlohmann::json(it->second.first).dump() + ",[" + std::to_string(it->first) + "]," +
                j->payload + ")";
            webkit_web_view_evaluate_javascript(w->second->view(), script.c_str(), -1, nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return true;
}

// The run hook sees exit_requested with no code and may set exit_prevented; otherwise the app
// finishes with code 0.
void App::request_exit() {
    RunEvent event{RunEvent::Kind::exit_requested, std::nullopt};
    if (impl_->run_hook) impl_->run_hook(*this, event);
    if (!event.exit_prevented) impl_->finish(0);
}

void App::exit(int code) {
    RunEvent event{RunEvent::Kind::exit_requested, code};
    if (impl_->run_hook) impl_->run_hook(*this, event);
    if (!event.exit_prevented) impl_->finish(code);
}

// The flag is set before exit() so run() can see it after the loop ends. If the run hook prevented
// the exit, alive is still true and the flag is cleared again.
void App::restart() {
    // The new instance starts once this one has left the event loop and given up the
    // application id, so that it does not find this one and hand itself over to it.
    impl_->restart_requested = true;
    exit(0);
    if (impl_->alive) impl_->restart_requested = false;  // the exit was refused
}

namespace {

// Starts the path recorded at start-up: after an update's rename, /proc/self/exe names the
// deleted file and the new executable sits at the recorded path.
void spawn_again(const std::vector<std::string>& args) {
    const auto& exe = executable_path();
    if (exe.empty()) {
        std::fputs("restart failed: the executable's path is unknown\n", stderr);
        return;
    }
    // argv[0] is replaced by the recorded executable path, and the remaining original arguments
    // follow unchanged.
    std::vector<std::string> argv{exe.string()};
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    GError* error = nullptr;
    // The child is started without waiting for it; a failure is only logged.
    if (!g_spawn_async(nullptr, cargv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &error)) {
        std::fprintf(stderr, "restart failed: %s\n", error->message);
        g_error_free(error);
    }
}

}  // namespace

void App::run(RunEventHook hook) {
    Impl& impl = *impl_;
    impl.run_hook = std::move(hook);
    // Without a single-instance plug-in the application is non-unique, so every launch runs as its
    // own primary instance.
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (!impl.single_instance)
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    impl.gtk_app = gtk_application_new(impl.config.identifier.c_str(), flags);

    g_signal_connect(impl.gtk_app, "startup", G_CALLBACK(+[](GApplication* gapp, gpointer data) {
                         auto* im = static_cast<Impl*>(data);
                         startup_step("application registered");
                         // The hold keeps the application running with no window open.
                         g_application_hold(gapp);  // the loop ends only through finish()
                         im->context = detail::make_web_context(*im);
                         startup_step("web context made");
                     }),
                     &impl);
    g_signal_connect(
        impl.gtk_app, "command-line",
        G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) -> int {
            auto* im = static_cast<Impl*>(data);
            // A local command line starts this instance. A remote one carries a later launch's
            // arguments and working directory to the single-instance hook, and 0 is the status
            // that launch exits with.
            if (!g_application_command_line_get_is_remote(line)) {
                im->start();
                return 0;
            }
            int argc = 0;
            gchar** argv = g_application_command_line_get_arguments(line, &argc);
            std::vector<std::string> args(argv, argv + argc);
            g_strfreev(argv);
            const gchar* cwd = g_application_command_line_get_cwd(line);
            if (im->second_instance) im->second_instance(*im->self, args, cwd ? cwd : "");
            return 0;
        }),
        &impl);

    std::vector<std::string> args =
        impl.args.empty() ? std::vector<std::string>{"tovra_app"} : impl.args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status =
        g_application_run(G_APPLICATION(impl.gtk_app), static_cast<int>(args.size()), argv.data());
    // Cleared before the exit event so emits from the run hook are refused instead of queued into
    // a loop that has ended.
    impl.alive = false;
    RunEvent end{RunEvent::Kind::exit, impl.exit_code};
    if (impl.run_hook) impl.run_hook(*this, end);
    if (impl.restart_requested) {
        // The run has usually unregistered the application already (its name released then);
        // asking an unregistered one for its connection is a GLib critical.
        GApplication* gapp = G_APPLICATION(impl.gtk_app);
        // The connection is taken only while registered and held with an extra reference, so it
        // can still be flushed after the application object is released.
        GDBusConnection* bus = g_application_get_is_registered(gapp)
                                   ? g_application_get_dbus_connection(gapp)
                                   : nullptr;
        if (bus) g_object_ref(bus);
        g_clear_object(&impl.gtk_app);  // releases the application id
        if (bus) {
            // Flushes pending bus messages so the name release is sent before the new instance
            // starts.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        spawn_again(impl.args);
    }
    // Background threads (the runtime's workers, writers, the web engine's own) still run: end the
    // process without static destructors pulling state from under them. The run hook's exit event
    // is the place to flush what must reach disk.
    std::fflush(nullptr);
    // After start() the code set by finish() is used. Otherwise, for instance when a launch only
    // forwarded its command line to a running instance, g_application_run's status is used.
    std::_Exit(impl.started ? impl.exit_code : status);
}

}  // namespace tovra::shell
