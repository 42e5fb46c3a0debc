#pragma once
// One D-Bus message (RAII over the library's reference count) and the error type of this module.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/dbus/value.hpp"

struct DBusMessage;

namespace tovra::dbus {

// An error of the bus, of a peer (a D-Bus error reply) or of this client.
struct Error {
    std::string name;     // D-Bus error name, for example "org.bluez.Error.Failed"
    std::string message;  // its human-readable text
    // "name: message", or the message alone when there is no name.
    std::string text() const;
};

class Message {
  public:
    Message() = default;
    // Takes over one reference.
    explicit Message(DBusMessage* raw) : raw_(raw) {}
    Message(const Message& other);
    Message& operator=(const Message& other);
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    ~Message();

    static Message method_call(const std::string& destination, const std::string& path,
                               const std::string& interface, const std::string& method);
    // An empty method return for this call.
    Message reply() const;
    // An error reply for this call.
    Message error_reply(const std::string& name, const std::string& text) const;

    // Appends one argument; answers false when the value cannot be written (bad signature,
    // out of memory).
    bool append(const Value& value);
    Message& operator<<(const Value& value) {
        append(value);
        return *this;
    }

    // Every argument, read into values (descriptors are duplicated and owned by the values).
    std::vector<Value> args() const;

    bool is_error() const;
    bool is_method_call() const;
    // For an error reply: its name and first string argument.
    Error error() const;

    std::string sender() const;
    std::string destination() const;
    std::string path() const;
    std::string interface() const;
    std::string member() const;
    std::string signature() const;

    DBusMessage* raw() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }

  private:
    DBusMessage* raw_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace tovra::dbus
