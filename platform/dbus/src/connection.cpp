/*
 * Runs a private libdbus connection on a thread of its own, which polls an eventfd together with
 * the library's watches and timeouts. Other threads hand work to that thread through Core::post,
 * which queues a closure under the mutex and writes the eventfd; each loop round swaps the queue
 * out, runs it, dispatches incoming data, then polls again. An asynchronous call's CallState is
 * shared by the PendingCall handle, Core::calls and the queued closures, while libdbus's notify
 * data holds only weak references; finish_call marks it finished and runs its handler. Blocking
 * calls wrap call_async with a promise, so the caller waits on a future while the loop keeps
 * dispatching. Destroying a Connection sets stopping, after which the loop exits and shutdown
 * drains queued tasks, withdraws exports, fails pending calls and closes the connection.
 */
#include "tovra/dbus/connection.hpp"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tovra::dbus {

namespace detail {

// The handler is moved out before it runs, so a second completion path finds `done` empty and
// calls nothing.
struct CallState {
    Connection::ReplyHandler done;
    DBusPendingCall* pending = nullptr;
    bool finished = false;  // touched on the connection's thread only
};

// Owned by Core::exports; its address is the user data libdbus hands to on_object_message, so it
// must live until its path is unregistered.
struct Exported {
    Connection::MethodHandler handler;
};

using Clock = std::chrono::steady_clock;

// The connection and its thread. Everything below `mutex` is touched on the thread only.
struct Core : std::enable_shared_from_this<Core> {
    DBusConnection* conn = nullptr;
    // An eventfd: each write adds to its counter and one read resets it, so several wakes before a
    // poll collapse into a single readable event.
    int wake_fd = -1;
    std::thread thread;
    std::thread::id thread_id;

    // Guards `tasks` and `stopping`, the only state other threads touch.
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;

    // Filled and emptied by the watch callbacks that libdbus invokes.
    std::vector<DBusWatch*> watches;
    // Each timeout's deadline, reset to now plus its interval when added, toggled or fired.
    std::map<DBusTimeout*, Clock::time_point> timeouts;
    // Keeps every in-flight CallState alive while libdbus holds only weak references to it;
    // shutdown walks this set to fail what remains.
    std::set<std::shared_ptr<CallState>> calls;
    std::map<std::string, std::unique_ptr<Exported>> exports;

    // The connection itself is released by shutdown or by start's failure paths, not here.
    ~Core() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // A failed write is ignored.
    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    // Queues work for the thread; false once the connection is closing.
    bool post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex);
            // Checking `stopping` under the lock the loop uses to take the queue means an accepted
            // task is run either by the loop or by shutdown's drain.
            if (stopping) return false;
            tasks.push_back(std::move(fn));
        }
        // Waking outside the lock keeps the syscall out of the critical section.
        wake();
        return true;
    }

    void request_stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
    }

    void run();
    void finish_call(const std::shared_ptr<CallState>& state, Result<Message> result);
    void shutdown();
};

namespace {

// Returning TRUE tells libdbus the watch was accepted; toggle_watch can do nothing because run
// rereads each watch's enabled flag every round.
dbus_bool_t add_watch(DBusWatch* w, void* data) {
    static_cast<Core*>(data)->watches.push_back(w);
    return TRUE;
}
void remove_watch(DBusWatch* w, void* data) {
    auto& ws = static_cast<Core*>(data)->watches;
    ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
}
void toggle_watch(DBusWatch*, void*) {}

// For example an interval of 25000 gives a deadline 25 s after now.
Clock::time_point deadline_of(DBusTimeout* t) {
    return Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(t));
}
dbus_bool_t add_timeout(DBusTimeout* t, void* data) {
    static_cast<Core*>(data)->timeouts[t] = deadline_of(t);
    return TRUE;
}
void remove_timeout(DBusTimeout* t, void* data) {
    static_cast<Core*>(data)->timeouts.erase(t);
}
// Re-arms the deadline whether the timeout was enabled or disabled; run skips disabled ones.
void toggle_timeout(DBusTimeout* t, void* data) {
    static_cast<Core*>(data)->timeouts[t] = deadline_of(t);
}

// libdbus asks the loop to run again; writing the eventfd ends the current poll.
void wakeup_main(void* data) {
    static_cast<Core*>(data)->wake();
}

// libdbus keeps its own reference, so one is added here for Message to take over and release.
// Returning HANDLED consumes every message to the path, including ones the handler leaves
// unanswered.
DBusHandlerResult on_object_message(DBusConnection*, DBusMessage* raw, void* data) {
    auto* exported = static_cast<Exported*>(data);
    dbus_message_ref(raw);
    Message msg(raw);
    if (exported->handler) exported->handler(msg);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Only the message function is set; the Exported is freed by Core::exports, not by an unregister
// callback.
const DBusObjectPathVTable object_vtable = {nullptr, on_object_message, nullptr,
                                            nullptr, nullptr,           nullptr};

void on_call_notify(DBusPendingCall* pending, void* data);

// Weak references so that libdbus's copy keeps neither the Core nor the call alive; freed by
// free_notify when libdbus drops the pending call.
struct NotifyData {
    std::weak_ptr<Core> core;
    std::weak_ptr<CallState> state;
};

void on_call_notify(DBusPendingCall* pending, void* data) {
    auto* nd = static_cast<NotifyData*>(data);
    auto core = nd->core.lock();
    auto state = nd->state.lock();
    // The reply is stolen before the liveness check so Message releases it even when the call or
    // connection is gone.
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    Message msg(reply);
    if (!core || !state) return;
    // A completed pending call without a reply message becomes a NO_REPLY error.
    if (!msg) {
        core->finish_call(state, std::unexpected(Error{DBUS_ERROR_NO_REPLY, "no reply"}));
    } else if (msg.is_error()) {
        core->finish_call(state, std::unexpected(msg.error()));
    } else {
        core->finish_call(state, std::move(msg));
    }
}

void free_notify(void* data) {
    delete static_cast<NotifyData*>(data);
}

// Copies name and message before dbus_error_free releases them; unset fields become empty strings.
Error take_error(DBusError& err) {
    Error e{err.name ? err.name : "", err.message ? err.message : ""};
    dbus_error_free(&err);
    return e;
}

}  // namespace

// Runs on the connection's thread. Setting `finished` first makes any later completion, such as a
// notify arriving after shutdown's cancel, return early. The handler runs after the state left
// `calls`; the caller's reference keeps the state alive through it.
void Core::finish_call(const std::shared_ptr<CallState>& state, Result<Message> result) {
    if (state->finished) return;
    state->finished = true;
    if (state->pending) {
        dbus_pending_call_unref(state->pending);
        state->pending = nullptr;
    }
    calls.erase(state);
    auto done = std::move(state->done);
    if (done) done(std::move(result));
}

// Each round runs queued tasks, dispatches data read earlier, polls, then hands socket events and
// due timeouts back to libdbus.
void Core::run() {
    thread_id = std::this_thread::get_id();
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            // `stopping` is read only here, so after request_stop the loop ends once the eventfd
            // wakes its poll.
            if (stopping) break;
            batch.swap(tasks);
        }
        // Tasks run outside the lock and may post more; those wait for the next round, whose poll
        // returns at once because post wrote the eventfd.
        for (auto& fn : batch) fn();
        while (dbus_connection_get_dispatch_status(conn) == DBUS_DISPATCH_DATA_REMAINS)
            dbus_connection_dispatch(conn);

        std::vector<pollfd> fds;
        std::vector<DBusWatch*> polled;
        fds.push_back({wake_fd, POLLIN, 0});
        for (auto* w : watches) {
            if (!dbus_watch_get_enabled(w)) continue;
            unsigned flags = dbus_watch_get_flags(w);
            short events = 0;
            if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
            if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
            fds.push_back({dbus_watch_get_unix_fd(w), events, 0});
            polled.push_back(w);
        }
        // -1 makes poll wait without limit when no timeout is enabled. A deadline 1.2 ms away
        // rounds up to 2; a passed one clamps to 0 so poll returns immediately.
        int wait_ms = -1;
        auto now = Clock::now();
        for (auto& [t, deadline] : timeouts) {
            if (!dbus_timeout_get_enabled(t)) continue;
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            ms = std::max<long long>(ms, 0);
            if (wait_ms < 0 || ms < wait_ms) wait_ms = static_cast<int>(ms);
        }
        int n = ::poll(fds.data(), fds.size(), wait_ms);
        // Any poll failure other than an interrupt ends the loop and goes to shutdown.
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            // Slot 0 of `fds` is the eventfd, so watch i sits at i + 1.
            short re = fds[i + 1].revents;
            if (!re) continue;
            // A watch handled earlier in this round may have removed this one.
            if (std::find(watches.begin(), watches.end(), polled[i]) == watches.end()) continue;
            unsigned flags = 0;
            if (re & POLLIN) flags |= DBUS_WATCH_READABLE;
            if (re & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
            if (re & POLLERR) flags |= DBUS_WATCH_ERROR;
            if (re & POLLHUP) flags |= DBUS_WATCH_HANGUP;
            dbus_watch_handle(polled[i], flags);
        }
        now = Clock::now();
        std::vector<DBusTimeout*> due;
        for (auto& [t, deadline] : timeouts)
            if (dbus_timeout_get_enabled(t) && deadline <= now) due.push_back(t);
        // Due timeouts are collected first because handling one can add or remove timeouts; the
        // contains check skips those removed by an earlier handler. The deadline is reset before
        // handling so a repeating timeout stays armed.
        for (auto* t : due) {
            if (!timeouts.contains(t)) continue;
            timeouts[t] = deadline_of(t);
            dbus_timeout_handle(t);
        }
    }
    shutdown();
}

void Core::shutdown() {
    // Work posted before the stop request still runs (replies, withdrawals).
    std::deque<std::function<void()>> rest;
    {
        std::lock_guard lock(mutex);
        rest.swap(tasks);
    }
    for (auto& fn : rest) fn();
    // Every remaining path is unregistered before its Exported is destroyed.
    for (auto& [path, exported] : exports)
        dbus_connection_unregister_object_path(conn, path.c_str());
    exports.clear();
    // A copy, because finish_call erases from `calls` while this loop walks it.
    auto pending = calls;
    for (const auto& state : pending) {
        // Cancelling stops the notify from firing; finish_call then drops the reference.
        if (state->pending) dbus_pending_call_cancel(state->pending);
        finish_call(state, std::unexpected(Error{DBUS_ERROR_DISCONNECTED, "connection closed"}));
    }
    if (dbus_connection_get_is_connected(conn)) dbus_connection_flush(conn);
    dbus_connection_close(conn);
    // Releases the reference taken by dbus_connection_open_private.
    dbus_connection_unref(conn);
    conn = nullptr;
}

}  // namespace detail

using detail::CallState;
using detail::Core;

// The work is posted so CallState is touched only on the connection's thread. It clears `done`
// without calling it and cancels the pending call so no notify follows.
void PendingCall::abandon() {
    auto core = core_.lock();
    if (!core) return;
    core->post([core, state = state_] {
        if (state->finished) return;
        state->finished = true;
        state->done = nullptr;
        if (state->pending) {
            dbus_pending_call_cancel(state->pending);
            dbus_pending_call_unref(state->pending);
            state->pending = nullptr;
        }
        core->calls.erase(state);
    });
}

ExportedObject::~ExportedObject() {
    // The captured shared_ptr keeps Core alive until the task runs; if the post is refused,
    // shutdown unregisters every export anyway.
    core_->post([core = core_, path = path_] {
        if (core->exports.erase(path))
            dbus_connection_unregister_object_path(core->conn, path.c_str());
    });
}

namespace {

// Each failure path closes and unrefs the connection and nulls `conn` before the Core is
// destroyed. Watch and timeout callbacks get a raw Core pointer with no free function; the
// thread's shared_ptr keeps it valid.
Result<std::unique_ptr<Connection>> start(
    DBusConnection* conn, std::unique_ptr<Connection> (*make)(std::shared_ptr<Core>)) {
    // A lost bus connection must not end the process.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    auto core = std::make_shared<Core>();
    core->conn = conn;
    core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wake_fd < 0) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        core->conn = nullptr;
        return std::unexpected(Error{DBUS_ERROR_FAILED, "eventfd failed"});
    }
    Core* raw = core.get();
    if (!dbus_connection_set_watch_functions(conn, detail::add_watch, detail::remove_watch,
                                             detail::toggle_watch, raw, nullptr) ||
        !dbus_connection_set_timeout_functions(conn, detail::add_timeout, detail::remove_timeout,
                                               detail::toggle_timeout, raw, nullptr)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        core->conn = nullptr;
        return std::unexpected(Error{DBUS_ERROR_NO_MEMORY, "out of memory"});
    }
    dbus_connection_set_wakeup_main_function(conn, detail::wakeup_main, raw, nullptr);
    // The thread's own shared_ptr keeps Core alive after a detaching destructor drops the
    // Connection.
    core->thread = std::thread([core] { core->run(); });
    return make(std::move(core));
}

// Turns on libdbus locking once per process, before any connection is opened.
std::once_flag threads_once;

}  // namespace

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {
    // dbus_bus_register has already assigned the unique name.
    if (const char* name = dbus_bus_get_unique_name(core_->conn)) unique_name_ = name;
}

Result<std::unique_ptr<Connection>> Connection::system() {
    std::call_once(threads_once, [] { dbus_threads_init_default(); });
    // Read here rather than by the library, which keeps the first address it saw for the life of
    // the process.
    const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return open(env && *env ? env : "unix:path=/run/dbus/system_bus_socket");
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& address) {
    std::call_once(threads_once, [] { dbus_threads_init_default(); });
    DBusError err;
    dbus_error_init(&err);
    // A private connection is not shared with other libdbus users, which is what allows closing
    // it.
    DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
    if (!conn) return std::unexpected(detail::take_error(err));
    if (!dbus_bus_register(conn, &err)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return std::unexpected(detail::take_error(err));
    }
    return start(conn, [](std::shared_ptr<Core> c) {
        return std::unique_ptr<Connection>(new Connection(std::move(c)));
    });
}

Connection::~Connection() {
    core_->request_stop();
    // A Connection destroyed on its own thread, for example from a handler, would deadlock joining
    // itself, so the thread is detached and runs shutdown when control returns to its loop.
    if (on_own_thread()) {
        core_->thread.detach();  // the thread finishes the shutdown itself
    } else {
        core_->thread.join();
    }
}

bool Connection::connected() const {
    return dbus_connection_get_is_connected(core_->conn);
}

bool Connection::on_own_thread() const {
    return std::this_thread::get_id() == core_->thread.get_id();
}

// A handle is returned even on failure. For an empty message or a refused post, `done` runs at
// once on the calling thread rather than the connection's thread.
std::shared_ptr<PendingCall> Connection::call_async(Message call, Millis timeout,
                                                    ReplyHandler done) {
    auto state = std::make_shared<CallState>();
    state->done = std::move(done);
    auto handle = std::make_shared<PendingCall>(core_, state);
    auto fail = [state](Error e) {
        auto d = std::move(state->done);
        if (d) d(std::unexpected(std::move(e)));
    };
    if (!call) {
        fail(Error{DBUS_ERROR_INVALID_ARGS, "invalid method call"});
        return handle;
    }
    bool posted = core_->post([core = core_, state, call = std::move(call), timeout] {
        // An abandon that ran before this task leaves the call finished, so nothing is sent.
        if (state->finished) return;
        DBusPendingCall* pending = nullptr;
        // Clamped to INT_MAX ms, so Millis::max() becomes 2147483647.
        int ms = static_cast<int>(std::min<Millis::rep>(timeout.count(), 0x7fffffff));
        if (!dbus_connection_send_with_reply(core->conn, call.raw(), &pending, ms) || !pending) {
            core->finish_call(state,
                              std::unexpected(Error{DBUS_ERROR_DISCONNECTED, "connection closed"}));
            return;
        }
        state->pending = pending;
        // Entered in `calls` before the notify is set, so the state outlives libdbus's weak
        // reference.
        core->calls.insert(state);
        auto* nd = new detail::NotifyData{core, state};
        if (!dbus_pending_call_set_notify(pending, detail::on_call_notify, nd,
                                          detail::free_notify)) {
            core->finish_call(state, std::unexpected(Error{DBUS_ERROR_NO_MEMORY, "out of memory"}));
            return;
        }
        // On this thread the reply cannot have been dispatched yet, but a send that failed at once
        // completes the call before the notify is set.
        if (dbus_pending_call_get_completed(pending)) detail::on_call_notify(pending, nd);
    });
    if (!posted) fail(Error{DBUS_ERROR_DISCONNECTED, "connection closed"});
    return handle;
}

Result<Message> Connection::call(Message call, Millis timeout) {
    // future.get would block the very loop that must deliver the reply.
    if (on_own_thread())
        return std::unexpected(
            Error{DBUS_ERROR_FAILED, "blocking call on the connection's own thread"});
    // Shared so the copyable std::function can hold it; when call_async fails at once the future
    // is already ready.
    auto promise = std::make_shared<std::promise<Result<Message>>>();
    auto future = promise->get_future();
    call_async(std::move(call), timeout,
               [promise](Result<Message> r) { promise->set_value(std::move(r)); });
    return future.get();
}

bool Connection::send(Message message) {
    if (!message) return false;
    // Answers whether the message was queued, not whether it was sent; the send's own result is
    // ignored.
    return core_->post([core = core_, message = std::move(message)] {
        dbus_connection_send(core->conn, message.raw(), nullptr);
    });
}

Result<Value> Connection::get_property(const std::string& destination, const std::string& path,
                                       const std::string& interface, const std::string& name,
                                       Millis timeout) {
    auto msg = Message::method_call(destination, path, DBUS_INTERFACE_PROPERTIES, "Get");
    if (!msg) return std::unexpected(Error{DBUS_ERROR_INVALID_ARGS, "invalid object path " + path});
    msg << Value(interface) << Value(name);
    auto reply = call(std::move(msg), timeout);
    if (!reply) return std::unexpected(reply.error());
    auto args = reply->args();
    // Properties.Get answers with one variant; its content is returned.
    if (args.empty() || !args.front().get_if<Variant>())
        return std::unexpected(
            Error{DBUS_ERROR_INVALID_SIGNATURE, "property reply is not a variant"});
    return args.front().unwrap();
}

Result<ManagedObjects> Connection::managed_objects(const std::string& destination,
                                                   const std::string& path, Millis timeout) {
    auto msg = Message::method_call(destination, path, "org.freedesktop.DBus.ObjectManager",
                                    "GetManagedObjects");
    auto reply = call(std::move(msg), timeout);
    if (!reply) return std::unexpected(reply.error());
    auto args = reply->args();
    // Checking the whole signature first makes every get_if dereference below land on a known
    // type. One object "/a" with interface "x" and property "P" becomes out["/a"]["x"]["P"]; an
    // empty array gives an empty map.
    if (reply->signature() != "a{oa{sa{sv}}}")
        return std::unexpected(Error{DBUS_ERROR_INVALID_SIGNATURE,
                                     "unexpected reply signature " + reply->signature()});
    ManagedObjects out;
    for (const auto& obj : args.front().get_if<Array>()->items) {
        const auto& oe = *obj.get_if<Struct>();
        auto& ifaces = out[oe.fields[0].get_if<ObjectPath>()->value];
        for (const auto& iface : oe.fields[1].get_if<Array>()->items) {
            const auto& ie = *iface.get_if<Struct>();
            auto& props = ifaces[*ie.fields[0].get_if<std::string>()];
            for (const auto& prop : ie.fields[1].get_if<Array>()->items) {
                const auto& pe = *prop.get_if<Struct>();
                // Property values are stored without their variant wrapper.
                props[*pe.fields[0].get_if<std::string>()] = pe.fields[1].unwrap();
            }
        }
    }
    return out;
}

Result<std::string> Connection::name_owner(const std::string& name, Millis timeout) {
    auto msg = Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                    "GetNameOwner");
    msg << Value(name);
    auto reply = call(std::move(msg), timeout);
    // An error reply, such as for a name with no owner, is passed on unchanged.
    if (!reply) return std::unexpected(reply.error());
    auto args = reply->args();
    if (args.empty() || !args.front().as_string())
        return std::unexpected(
            Error{DBUS_ERROR_INVALID_SIGNATURE, "GetNameOwner reply is not a string"});
    return *args.front().as_string();
}

Result<std::unique_ptr<ExportedObject>> Connection::export_object(const std::string& path,
                                                                  MethodHandler handler) {
    if (!dbus_validate_path(path.c_str(), nullptr))
        return std::unexpected(Error{DBUS_ERROR_INVALID_ARGS, "invalid object path " + path});
    // Registration and `exports` belong to the connection's thread. Registering a path that is
    // already registered fails, and that error is returned.
    auto work = [core = core_, path, handler = std::move(handler)]() mutable -> Result<void> {
        auto exported = std::make_unique<detail::Exported>();
        exported->handler = std::move(handler);
        DBusError err;
        dbus_error_init(&err);
        if (!dbus_connection_try_register_object_path(core->conn, path.c_str(),
                                                      &detail::object_vtable, exported.get(), &err))
            return std::unexpected(detail::take_error(err));
        // Moving the unique_ptr keeps the Exported's address, which libdbus already holds.
        core->exports[path] = std::move(exported);
        return {};
    };
    Result<void> result;
    // On its own thread the work runs directly; posting and waiting there would deadlock.
    if (on_own_thread()) {
        result = work();
    } else {
        auto promise = std::make_shared<std::promise<Result<void>>>();
        auto future = promise->get_future();
        if (!core_->post(
                [promise, work = std::move(work)]() mutable { promise->set_value(work()); }))
            return std::unexpected(Error{DBUS_ERROR_DISCONNECTED, "connection closed"});
        result = future.get();
    }
    if (!result) return std::unexpected(result.error());
    return std::make_unique<ExportedObject>(core_, path);
}

}  // namespace tovra::dbus
