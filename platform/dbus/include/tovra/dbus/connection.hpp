#pragma once
// A private connection to a message bus, served by a thread of its own.
//
// Every libdbus call of a connection runs on its thread: replies are delivered there, exported
// objects are called there, and a blocking call made from any other thread waits for its reply
// without ever blocking that thread's dispatch. A call made while an exported object is being
// called (an outgoing call that is still pending when a peer calls back) therefore never
// deadlocks.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tovra/dbus/message.hpp"

namespace tovra::dbus {

using Millis = std::chrono::milliseconds;

// The default time a call waits for its reply.
inline constexpr Millis default_timeout{25000};

// path -> interface -> property -> value, as org.freedesktop.DBus.ObjectManager lists them.
using Properties = std::map<std::string, Value>;
using ManagedObjects = std::map<std::string, std::map<std::string, Properties>>;

namespace detail {
struct Core;
struct CallState;
}  // namespace detail

// An outstanding asynchronous call; `abandon` drops it so that its reply is ignored.
class PendingCall {
  public:
    explicit PendingCall(std::weak_ptr<detail::Core> core, std::shared_ptr<detail::CallState> state)
        : core_(std::move(core)), state_(std::move(state)) {}
    void abandon();

  private:
    std::weak_ptr<detail::Core> core_;
    std::shared_ptr<detail::CallState> state_;
};

// An object path served on a connection. Destroying the handle withdraws the object (on the
// connection's thread; a call being handled finishes first).
class ExportedObject {
  public:
    ExportedObject(std::shared_ptr<detail::Core> core, std::string path)
        : core_(std::move(core)), path_(std::move(path)) {}
    ExportedObject(const ExportedObject&) = delete;
    ExportedObject& operator=(const ExportedObject&) = delete;
    ~ExportedObject();
    const std::string& path() const { return path_; }

  private:
    std::shared_ptr<detail::Core> core_;
    std::string path_;
};

class Connection {
  public:
    // A new private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
    static Result<std::unique_ptr<Connection>> system();
    // A new private connection to the bus at `address`, registered with it.
    static Result<std::unique_ptr<Connection>> open(const std::string& address);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Stops the thread, withdraws every exported object, flushes what was sent and closes the
    // connection. Calls still pending are answered with a "Disconnected" error.
    ~Connection();

    // This connection's unique bus name (":1.42").
    const std::string& unique_name() const { return unique_name_; }
    bool connected() const;

    using ReplyHandler = std::function<void(Result<Message>)>;
    // Sends a method call; `done` runs once, on the connection's thread, with the reply or the
    // error (an error reply, a timeout, a closed connection) unless the call was abandoned.
    std::shared_ptr<PendingCall> call_async(Message call, Millis timeout, ReplyHandler done);
    // Sends a method call and waits for its reply. Never call it on the connection's thread.
    Result<Message> call(Message call, Millis timeout = default_timeout);
    // Sends a message without waiting (replies, signals); any thread.
    bool send(Message message);

    // org.freedesktop.DBus.Properties.Get
    Result<Value> get_property(const std::string& destination, const std::string& path,
                               const std::string& interface, const std::string& name,
                               Millis timeout = default_timeout);
    // org.freedesktop.DBus.ObjectManager.GetManagedObjects
    Result<ManagedObjects> managed_objects(const std::string& destination, const std::string& path,
                                           Millis timeout = default_timeout);
    // The unique name of the current owner of a bus name.
    Result<std::string> name_owner(const std::string& name, Millis timeout = default_timeout);

    // Serves method calls to `path`. The handler runs on the connection's thread and answers
    // each call through `send` (a call left unanswered times out at its caller).
    using MethodHandler = std::function<void(const Message& call)>;
    Result<std::unique_ptr<ExportedObject>> export_object(const std::string& path,
                                                          MethodHandler handler);

    bool on_own_thread() const;

  private:
    explicit Connection(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
    std::string unique_name_;
};

}  // namespace tovra::dbus
