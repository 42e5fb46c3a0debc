// The updater plug-in: the page's check, download, install and download_and_install on the
// blocking pool, with an update found by a check kept under a resource id until the page
// releases it.

#include <map>
#include <mutex>

#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/shell.hpp"

namespace tovra::shell {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Progress is sent to the page in pieces of at least this many bytes: one event per network read
// would cost the GTK thread a script call every few kilobytes.
constexpr std::uint64_t progress_batch = 64 * 1024;

rt::Task<void> run_blocking(rt::Runtime* runtime, std::function<void()> job) {
    co_await runtime->spawn_blocking(std::move(job));
}

// Hands a job to the blocking pool by spawning run_blocking on the app's runtime and discarding
// what spawn returns. The caller goes on at once, so any answer the job gives must go through a
// resolver it captured.
void on_pool(App& app, std::function<void()> job) {
    (void)app.runtime().spawn(run_blocking(&app.runtime(), std::move(job)));
}

// The download events of one call, sent to the listener the page passed as "onEvent": Started
// {contentLength}, Progress {chunkLength}..., Finished.
class CallEvents {
  public:
    CallEvents(App& app, std::optional<std::uint64_t> listener) : app_(app), listener_(listener) {}

    // The first chunk sends Started with the total the download reports. Bytes then gather in
    // pending_ and go out as one Progress once at least progress_batch have come in. For example,
    // reads of 16 KiB send one Progress of 65536 on every fourth read, while a single read of
    // 70000 bytes is sent at once.
    void chunk(std::size_t n, std::optional<std::uint64_t> total) {
        if (!listener_) return;
        start(total);
        pending_ += n;
        if (pending_ >= progress_batch) flush();
    }
    // If no chunk arrived, Started is sent here with a null contentLength, so the page always sees
    // Started before Finished. Any leftover bytes then go out as a last Progress.
    void finished() {
        if (!listener_) return;
        start(std::nullopt);
        flush();
        send("Finished", nullptr);
    }

  private:
    // Only the first call sends anything, guarded by started_; totals passed to later calls are
    // ignored.
    void start(std::optional<std::uint64_t> total) {
        if (started_) return;
        started_ = true;
        send("Started", Ordered{{"contentLength", total ? Ordered(*total) : Ordered(nullptr)}});
    }
    // With nothing pending nothing is sent, so a download that ends on an exact batch adds no
    // Progress of zero.
    void flush() {
        if (pending_ == 0) return;
        send("Progress", Ordered{{"chunkLength", pending_}});
        pending_ = 0;
    }
    // Dereferences listener_, so it is reached only after the public methods have checked that a
    // listener is present; the result of emit_to_listener is discarded.
    void send(const char* event, Ordered data) {
        (void)app_.emit_to_listener(*listener_,
                                    Ordered{{"event", event}, {"data", std::move(data)}});
    }

    App& app_;
    std::optional<std::uint64_t> listener_;
    bool started_ = false;
    std::uint64_t pending_ = 0;
};

// Any of these gives nullopt: a body that is not a JSON object, a missing key, a non-integer value
// or a negative number. For example, {"rid": 3} gives 3, while {"rid": "3"} and {"rid": -1} give
// nullopt.
std::optional<std::uint64_t> unsigned_arg(const Invoke& call, const char* key) {
    const auto* args = std::get_if<Json>(&call.body);
    if (!args || !args->is_object()) return std::nullopt;
    auto it = args->find(key);
    // The sign test comes before the unsigned read, so -1 is refused instead of being read as a
    // huge id.
    if (it == args->end() || !it->is_number_integer() || it->get<std::int64_t>() < 0)
        return std::nullopt;
    return it->get<std::uint64_t>();
}

// Keeps one Entry for each update a check has found, keyed by a resource id. mutex_ guards
// entries_, next_rid_, and the busy and downloaded fields of every entry, which pool jobs and the
// page's calls reach from different threads.
class UpdaterPlugin final : public Plugin {
  public:
    explicit UpdaterPlugin(UpdaterPluginOptions options) : options_(std::move(options)) {}

    std::string name() const override { return "updater"; }

    void initialize(App& app) override {
        auto context = std::make_shared<UpdaterContext>();
        const auto& config = app.config();
        context->settings.endpoints = config.updater.endpoints;
        context->settings.pubkey = config.updater.pubkey;
        context->settings.current_version = config.version;
        // Without a target in the options, the running executable is the file to update.
        context->settings.target = options_.target ? *options_.target : executable_path();
        context->settings.ca_file = options_.ca_file;
        context->guard = options_.guard;
        context_ = context;
        // Downloads that earlier runs were killed in the middle of.
        on_pool(app, [target = context->settings.target] { remove_stale_downloads(target); });
        app.state().manage(std::move(context));
    }

    // Returns false only for commands it does not know. Every known command is answered through
    // its resolver, either refused here or later by a pool job. The checks run in this order: rid,
    // updater, guard, entry state.
    bool invoke(App& app, Window&, std::string_view command, Invoke& call) override {
        if (command == "check") {
            check(app, call);
            return true;
        }
        const bool download = command == "download";
        const bool install = command == "install";
        const bool both = command == "download_and_install";
        if (!download && !install && !both) return false;

        const auto rid = unsigned_arg(call, "rid");
        if (!rid) {
            call.resolver.refuse("invalid args `rid` for command `" + std::string(command) +
                                 "`: expected a resource id");
            return true;
        }
        // A fresh updater is built for each call. Before initialize has run, context_ is null and
        // the call is refused.
        auto updater = context_ ? context_->builder().build()
                                : std::unexpected(std::string("the updater is not ready"));
        if (!updater) {
            tovra::log::warn("tovra_app_lib::updater", "update download failed",
                             {{"reason", updater.error()}});
            call.resolver.refuse(updater.error());
            return true;
        }
        // The guard is asked before the entry is touched, so a refusal leaves the entry as it was.
        if ((install || both) && refused(app, "update install")) {
            call.resolver.refuse("update refused: a firmware upgrade is in progress");
            return true;
        }
        std::shared_ptr<Entry> entry;
        std::optional<DownloadedPackage> package;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(*rid);
            if (it == entries_.end()) {
                call.resolver.refuse("update resource " + std::to_string(*rid) + " not found");
                return true;
            }
            entry = it->second;
            // busy makes a second call on the same entry fail while a job is still working on it.
            if (entry->busy) {
                call.resolver.refuse("this update is already being downloaded or installed");
                return true;
            }
            if (install && !entry->downloaded) {
                call.resolver.refuse("this update has not been downloaded");
                return true;
            }
            // Every mode clears downloaded. install takes the package, while download and
            // download_and_install drop any earlier package and fetch again.
            if (install) package = std::move(entry->downloaded);
            entry->downloaded.reset();
            // Set under the lock before the job is queued, and cleared only by the job itself.
            entry->busy = true;
        }

        // The call's resolver is moved out so the job can answer after invoke has returned.
        auto resolver = std::make_shared<Resolver>(std::move(call.resolver));
        auto events = std::make_shared<CallEvents>(app, unsigned_arg(call, "onEvent"));
        // Holds the taken package in install mode; in the other modes it holds nullopt, which
        // makes the job download.
        auto shared_package =
            std::make_shared<std::optional<DownloadedPackage>>(std::move(package));
        // this and app are captured by pointer and reference, so the plugin and the app must
        // outlive the job.
        on_pool(app, [this, &app, entry, resolver, events, shared_package,
                      mode = std::string(command), u = std::move(*updater)]() mutable {
            std::expected<void, std::string> result;
            std::optional<DownloadedPackage> fetched = std::move(*shared_package);
            // An empty package means a download mode. Its progress reaches the page through
            // events, from the pool thread.
            if (!fetched) {
                auto d = u.download(
                    entry->update,
                    [&](std::size_t n, std::optional<std::uint64_t> total) {
                        events->chunk(n, total);
                    },
                    [&] { events->finished(); });
                if (d)
                    fetched = std::move(*d);
                else
                    result = std::unexpected(d.error());
            }
            // Plain download stores the package back under the lock for a later install call. A
            // failed download leaves downloaded empty.
            if (result && mode == "download") {
                std::lock_guard lock(mutex_);
                entry->downloaded = std::move(fetched);
            } else if (result) {
                // A firmware update may have started while the package came in.
                if (mode == "download_and_install" && refused(app, "update install"))
                    result = std::unexpected(
                        std::string("update refused: a firmware upgrade is in progress"));
                else
                    result = u.install(std::move(*fetched));
            }
            {
                // busy is cleared whatever the result, so a failed call can be retried.
                std::lock_guard lock(mutex_);
                entry->busy = false;
            }
            // The page may release the update as soon as it has the answer: hold nothing of it
            // past this point, so that its download goes with the release.
            entry.reset();
            fetched.reset();
            // The page is answered last, after busy is cleared, so it can call again as soon as it
            // has the answer.
            if (result)
                resolver->resolve(nullptr);
            else
                resolver->refuse(result.error());
        });
        return true;
    }

    // Erasing an id that is not present does nothing.
    void close_resource(std::uint64_t rid) override {
        std::lock_guard lock(mutex_);
        // A running download keeps its entry alive until it ends; its package goes with it.
        entries_.erase(rid);
    }

  private:
    // update is what check found. downloaded carries a package from a download call to an install
    // call. busy is true while a pool job works on the entry.
    struct Entry {
        Update update;
        std::optional<DownloadedPackage> downloaded;
        bool busy = false;
    };

    // With no guard configured, nothing is ever refused.
    bool refused(App& app, std::string_view reason) const {
        return options_.guard && options_.guard(app, reason);
    }

    // On the pool, a check error refuses the call and no update resolves it with null. A found
    // update is stored under a new id and returned to the page with its details.
    void check(App& app, Invoke& call) {
        auto updater = context_ ? context_->builder().build()
                                : std::unexpected(std::string("the updater is not ready"));
        if (!updater) {
            tovra::log::warn("tovra_app_lib::updater", "update check failed",
                             {{"reason", updater.error()}});
            call.resolver.refuse(updater.error());
            return;
        }
        auto resolver = std::make_shared<Resolver>(std::move(call.resolver));
        on_pool(app, [this, resolver, u = std::move(*updater)] {
            auto found = u.check();
            if (!found) {
                resolver->refuse(found.error());
                return;
            }
            if (!*found) {
                resolver->resolve(nullptr);
                return;
            }
            auto entry = std::make_shared<Entry>();
            entry->update = std::move(**found);
            std::uint64_t rid = 0;
            {
                std::lock_guard lock(mutex_);
                // next_rid_ only grows, so one plugin never hands out an id twice; the first id is
                // 1.
                rid = next_rid_++;
                entries_[rid] = entry;
            }
            const auto& update = entry->update;
            // date is always null. rawJson is the update's raw JSON turned into ordered JSON by
            // serialising it and parsing it again.
            resolver->resolve(
                Ordered{{"rid", rid},
                        {"currentVersion", update.current_version},
                        {"version", update.version},
                        {"date", nullptr},
                        {"body", update.notes ? Ordered(*update.notes) : Ordered(nullptr)},
                        {"rawJson", Ordered::parse(update.raw.dump())}});
        });
    }

    UpdaterPluginOptions options_;
    std::shared_ptr<UpdaterContext> context_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
    std::uint64_t next_rid_ = 1;
};

}  // namespace

// The options are moved into the plugin, which reads them again in initialize and in every guard
// check.
std::unique_ptr<Plugin> updater_plugin(UpdaterPluginOptions options) {
    return std::make_unique<UpdaterPlugin>(std::move(options));
}

}  // namespace tovra::shell
