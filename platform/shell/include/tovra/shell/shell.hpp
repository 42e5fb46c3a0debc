#pragma once
// The desktop shell over GTK 3 and WebKitGTK: an application built from a configuration record,
// with plug-ins, managed state, a setup hook, a command handler, window-event and run-event
// hooks, one web view per configured window serving the page from the asset table, and the
// command and event road between the page and the core.
//
// Everything here runs on the GTK main thread except AppHandle::emit, which may be called from
// any thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/shell/app_handle.hpp"
#include "tovra/shell/config.hpp"
#include "tovra/shell/ipc.hpp"
#include "tovra/shell/state.hpp"
#include "tovra/shell/updater.hpp"

namespace tovra::shell {

class App;

// One window of the application and its web view.
class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual App& app() = 0;
    virtual void unminimize() = 0;
    virtual void show() = 0;
    virtual void set_focus() = 0;
    virtual void hide() = 0;
    // Asks to close the window, as the window manager's close button does (the window-event
    // hook may refuse).
    virtual void close() = 0;
    // The native GtkWindow* and WebKitWebView*.
    virtual void* native_window() = 0;
    virtual void* native_web_view() = 0;
};

struct WindowEvent {
    enum class Kind { close_requested, destroyed, focused, unfocused };
    Kind kind;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

struct RunEvent {
    enum class Kind {
        ready,           // the event loop runs; the configured windows exist
        exit_requested,  // `code` empty: the loop wants to end (last window closed, quit action)
        exit,            // the loop has ended; the process exits next
    };
    Kind kind;
    std::optional<int> code;
    bool exit_prevented = false;
    void prevent_exit() { exit_prevented = true; }
};

// A plug-in adds commands named "plugin:<name>|<command>" and may act when the loop is ready.
class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    virtual void initialize(App&) {}
    // Takes one granted call of the page; answers false when the command is unknown.
    virtual bool invoke(App& app, Window& window, std::string_view command, Invoke& call) = 0;
    // The page released a resource id ("plugin:resources|close"); a plug-in that handed it out
    // drops what it holds for it.
    virtual void close_resource(std::uint64_t) {}
};

// Second launch in the same desktop session: the running instance gets the new launch's
// arguments and working directory.
using SecondInstanceHook =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

struct UpdaterPluginOptions {
    // Trust anchors for the update host instead of the system's (a test program's host).
    std::optional<std::filesystem::path> ca_file;
    // Asked before an install; a refusal is answered with the guard's reason.
    UpgradeGuard guard;
    // The file an install replaces: the executable path recorded at start-up when empty (a test
    // of the plug-in names a file of its own).
    std::optional<std::filesystem::path> target;
};

// The plug-ins the page uses.
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceHook hook);
std::unique_ptr<Plugin> opener_plugin();  // open_url within the configuration's URL scope
// check, download, install, download_and_install from the configuration's updater settings; an
// update found by a check is a resource id the page releases with "plugin:resources|close".
// Registers UpdaterContext as managed state when the loop starts.
std::unique_ptr<Plugin> updater_plugin(UpdaterPluginOptions options = {});
// restart, refused while the guard says a firmware update may run.
std::unique_ptr<Plugin> process_plugin(UpgradeGuard guard = {});

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
using RunEventHook = std::function<void(App&, RunEvent&)>;

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        if (!state_->manage(std::move(value))) duplicate_state_.emplace_back(typeid(T).name());
        return *this;
    }
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventHook hook);
    // The runtime that AppHandle::runtime() answers; owned by the caller for the process's life.
    Builder& runtime(rt::Runtime* runtime);
    // Command-line arguments of this launch (used for single instance and "--automation").
    Builder& args(std::vector<std::string> args);
    // Lets "--automation" hand the window to a WebDriver; off unless a test build asks for it,
    // so a shipped application never accepts remote control.
    Builder& allow_automation(bool allowed);

    // Builds the application from the configuration; an error text when it cannot be built.
    std::expected<std::unique_ptr<App>, std::string> build(AppConfig config);

  private:
    friend class App;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::shared_ptr<StateRegistry> state_;
    std::vector<std::string> duplicate_state_;
    SetupHook setup_;
    CommandHandler handler_;
    std::vector<WindowEventHook> window_hooks_;
    rt::Runtime* runtime_ = nullptr;
    std::vector<std::string> args_;
    bool allow_automation_ = false;
};

class App : public AppHandle {
  public:
    ~App() override;

    // Runs the event loop; the process ends from inside it.
    [[noreturn]] void run(RunEventHook hook);

    Window* get_window(std::string_view label);
    const AppConfig& config() const;

    // Asks the loop to end without an exit code (the run-event hook may refuse).
    void request_exit();

    bool emit(std::string_view event, const nlohmann::json& payload) override;
    // Sends the payload to one listener of the page (a call's own events: the page listened and
    // passed the id with the call); any thread. False when it could not be queued.
    bool emit_to_listener(std::uint64_t listener, const nlohmann::json& payload);
    bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override;
    using AppHandle::emit;
    StateRegistry& state() override;
    const PathResolver& paths() const override;
    rt::Runtime& runtime() override;
    void exit(int code) override;
    void restart() override;

    struct Impl;

  private:
    friend class Builder;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovra::shell
