/*
 * Holds the built-in plug-ins and the shell's system URL opener. SingleInstance handles no
 * commands; it only carries a hook that single_instance_hook fetches by dynamic_cast while the
 * application is built. Opener's open_url validates its "url" argument and the configured URL
 * scope before asking GIO to launch the default handler. Process's restart consults an upgrade
 * guard, answers the call, then restarts the app. open_in_system applies the same scope check for
 * links the web view declines, logging to stderr instead of answering a call.
 */
#include <gio/gio.h>

#include <cstdio>

#include "shell_internal.hpp"

namespace tovra::shell {
namespace {

class SingleInstance final : public Plugin {
  public:
    explicit SingleInstance(SecondInstanceHook hook) : hook_(std::move(hook)) {}
    std::string name() const override { return "single-instance"; }
    // Declining every command makes dispatch report "not found" for any plugin:single-instance|...
    // call.
    bool invoke(App&, Window&, std::string_view, Invoke&) override { return false; }
    SecondInstanceHook hook_;
};

class Opener final : public Plugin {
  public:
    std::string name() const override { return "opener"; }
    bool invoke(App& app, Window&, std::string_view command, Invoke& call) override {
        if (command != "open_url") return false;
        // A raw-bytes call holds no JSON, so get_if yields null and the call is refused with the
        // same message as a missing url.
        const auto* args = std::get_if<nlohmann::json>(&call.body);
        const nlohmann::json* url = nullptr;
        if (args && args->is_object()) {
            if (auto it = args->find("url"); it != args->end()) url = &*it;
        }
        if (!url || !url->is_string()) {
            call.resolver.refuse("invalid args `url` for command `open_url`: expected a string");
            return true;
        }
        const auto& text = url->get_ref<const std::string&>();
        // The scope check runs before any launch, so a refused URL never reaches GIO.
        if (!url_in_scope(app.config().url_scope, text)) {
            call.resolver.refuse("Not allowed to open url " + text);
            return true;
        }
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
            std::string message = "Failed to open url " + text + ": " + error->message;
            g_error_free(error);
            call.resolver.refuse(std::move(message));
            return true;
        }
        call.resolver.resolve(nullptr);
        return true;
    }
};

class Process final : public Plugin {
  public:
    explicit Process(UpgradeGuard guard) : guard_(std::move(guard)) {}
    std::string name() const override { return "process"; }
    bool invoke(App& app, Window&, std::string_view command, Invoke& call) override {
        if (command != "restart") return false;
        // A restart never ends the process under a running firmware update.
        if (guard_ && guard_(app, "restart")) {
            call.resolver.refuse("restart refused: a firmware upgrade is in progress");
            return true;
        }
        // The reply is resolved before restart() runs, so it is queued for the page before the
        // application starts leaving its event loop.
        call.resolver.resolve(nullptr);
        app.restart();
        return true;
    }

  private:
    UpgradeGuard guard_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceHook hook) {
    return std::make_unique<SingleInstance>(std::move(hook));
}
std::unique_ptr<Plugin> opener_plugin() {
    return std::make_unique<Opener>();
}
std::unique_ptr<Plugin> process_plugin(UpgradeGuard guard) {
    return std::make_unique<Process>(std::move(guard));
}

namespace detail {

// Returns a copy of the hook when the plugin is a SingleInstance, and nullopt for any other
// plugin.
std::optional<SecondInstanceHook> single_instance_hook(Plugin& plugin) {
    if (auto* s = dynamic_cast<SingleInstance*>(&plugin)) return s->hook_;
    return std::nullopt;
}

bool open_in_system(const AppConfig& config, const std::string& url) {
    if (!url_in_scope(config.url_scope, url)) {
        std::fprintf(stderr, "not opening %s: outside the URL scope\n", url.c_str());
        return false;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::fprintf(stderr, "cannot open %s: %s\n", url.c_str(), error->message);
        g_error_free(error);
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace tovra::shell
