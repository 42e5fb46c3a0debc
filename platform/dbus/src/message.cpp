/*
 * Wraps a libdbus message pointer under reference counting: copies add a reference, moves hand the
 * pointer over, and destruction drops it. The factory functions build method calls, replies and
 * error replies, and return an empty Message when a name fails validation or there is no
 * underlying message. append turns a Value tree into message arguments through the mutually
 * recursive write_value and write_container. args reads the arguments back through read_all and
 * read_value. Every accessor, and error(), returns empty results on an empty Message.
 */
#include "tovra/dbus/message.hpp"

#include <dbus/dbus.h>
#include <unistd.h>

#include <utility>

namespace tovra::dbus {

// Joins the name and the message with ": " and drops the separator when either side is empty. For
// example, "org.bluez.Error.Failed" and "boom" give "org.bluez.Error.Failed: boom", and two empty
// fields give "".
std::string Error::text() const {
    if (name.empty()) return message;
    if (message.empty()) return name;
    return name + ": " + message;
}

// The copy shares the same underlying message, so it takes its own reference; each Message then
// drops exactly one reference in its destructor.
Message::Message(const Message& other) : raw_(other.raw_) {
    if (raw_) dbus_message_ref(raw_);
}

// Copy-and-swap: the temporary ends up holding the old pointer and releases that reference when it
// goes out of scope.
Message& Message::operator=(const Message& other) {
    if (this != &other) {
        Message copy(other);
        std::swap(raw_, copy.raw_);
    }
    return *this;
}

// The source is left empty, so its destructor releases nothing.
Message::Message(Message&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        // Releases the reference this object already holds before taking over the other object's
        // pointer; otherwise that reference would leak.
        if (raw_) dbus_message_unref(raw_);
        raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
}

Message::~Message() {
    if (raw_) dbus_message_unref(raw_);
}

// Checks every name with libdbus's validators first, so bad input yields an empty Message. Path
// and method are required. An empty interface or destination is optional and is passed to libdbus
// as null.
Message Message::method_call(const std::string& destination, const std::string& path,
                             const std::string& interface, const std::string& method) {
    if (!dbus_validate_path(path.c_str(), nullptr) ||
        !dbus_validate_member(method.c_str(), nullptr) ||
        (!interface.empty() && !dbus_validate_interface(interface.c_str(), nullptr)) ||
        (!destination.empty() && !dbus_validate_bus_name(destination.c_str(), nullptr))) {
        return Message();
    }
    return Message(dbus_message_new_method_call(
        destination.empty() ? nullptr : destination.c_str(), path.c_str(),
        interface.empty() ? nullptr : interface.c_str(), method.c_str()));
}

// Replying to an empty Message yields an empty Message.
Message Message::reply() const {
    return raw_ ? Message(dbus_message_new_method_return(raw_)) : Message();
}

// The error name and text are passed to libdbus as given; only an empty Message is refused here.
Message Message::error_reply(const std::string& name, const std::string& text) const {
    return raw_ ? Message(dbus_message_new_error(raw_, name.c_str(), text.c_str())) : Message();
}

namespace {

// Forward declaration, because write_container and write_value call each other for nested
// containers.
bool write_value(DBusMessageIter* it, const Value& value);

// Takes the value by copy so its address can be passed to libdbus. T must have the wire width of
// the given type code, which is why callers name it explicitly for bool and the 64-bit types.
template <class T>
bool write_basic(DBusMessageIter* it, int type, T v) {
    return dbus_message_iter_append_basic(it, type, &v);
}

// String-like types are appended as a pointer to a char pointer, as libdbus expects.
bool write_string(DBusMessageIter* it, int type, const std::string& s) {
    const char* p = s.c_str();
    return dbus_message_iter_append_basic(it, type, &p);
}

// Opens a sub-iterator and writes each item into it. sig is the element signature for arrays and
// variants, and null for structs and dict entries.
bool write_container(DBusMessageIter* it, int type, const char* sig,
                     const std::vector<Value>& items) {
    DBusMessageIter sub;
    if (!dbus_message_iter_open_container(it, type, sig, &sub)) return false;
    for (const auto& item : items) {
        if (!write_value(&sub, item)) {
            // Abandons the half-written container so the message does not keep an open container
            // after a failure.
            dbus_message_iter_abandon_container(it, &sub);
            return false;
        }
    }
    return dbus_message_iter_close_container(it, &sub);
}

// Dispatches on the Value's stored alternative and returns false for content that cannot be
// written.
bool write_value(DBusMessageIter* it, const Value& value) {
    const auto& s = value.storage();
    // The wire boolean is a dbus_bool_t, so a C++ bool is converted to TRUE or FALSE instead of
    // being passed as is.
    if (const auto* v = std::get_if<bool>(&s))
        return write_basic<dbus_bool_t>(it, DBUS_TYPE_BOOLEAN, *v ? TRUE : FALSE);
    if (const auto* v = std::get_if<std::uint8_t>(&s)) return write_basic(it, DBUS_TYPE_BYTE, *v);
    if (const auto* v = std::get_if<std::int16_t>(&s)) return write_basic(it, DBUS_TYPE_INT16, *v);
    if (const auto* v = std::get_if<std::uint16_t>(&s))
        return write_basic(it, DBUS_TYPE_UINT16, *v);
    if (const auto* v = std::get_if<std::int32_t>(&s)) return write_basic(it, DBUS_TYPE_INT32, *v);
    if (const auto* v = std::get_if<std::uint32_t>(&s))
        return write_basic(it, DBUS_TYPE_UINT32, *v);
    if (const auto* v = std::get_if<std::int64_t>(&s))
        return write_basic<dbus_int64_t>(it, DBUS_TYPE_INT64, *v);
    if (const auto* v = std::get_if<std::uint64_t>(&s))
        return write_basic<dbus_uint64_t>(it, DBUS_TYPE_UINT64, *v);
    if (const auto* v = std::get_if<double>(&s)) return write_basic(it, DBUS_TYPE_DOUBLE, *v);
    if (const auto* v = std::get_if<std::string>(&s)) {
        // An embedded NUL would cut the string short once it goes through c_str(), so such strings
        // are refused, as are strings that are not valid UTF-8.
        if (!dbus_validate_utf8(v->c_str(), nullptr) || v->find('\0') != std::string::npos)
            return false;
        return write_string(it, DBUS_TYPE_STRING, *v);
    }
    if (const auto* v = std::get_if<ObjectPath>(&s)) {
        if (!dbus_validate_path(v->value.c_str(), nullptr)) return false;
        return write_string(it, DBUS_TYPE_OBJECT_PATH, v->value);
    }
    if (const auto* v = std::get_if<Signature>(&s)) {
        if (!dbus_signature_validate(v->value.c_str(), nullptr)) return false;
        return write_string(it, DBUS_TYPE_SIGNATURE, v->value);
    }
    if (const auto* v = std::get_if<UnixFd>(&s)) {
        // An owned descriptor takes precedence; otherwise the raw number is written.
        int fd = v->owned ? v->owned->get() : v->fd;
        return write_basic(it, DBUS_TYPE_UNIX_FD, fd);
    }
    if (const auto* v = std::get_if<Array>(&s)) {
        // The element signature is derived from the full one: "as" gives "s". A bare "a" (no
        // element signature and no items) fails the size check. Every item must then match
        // exactly, so array("s", {Value(std::uint32_t{1})}) is refused, because "u" is not "s".
        std::string full = value.signature();
        if (full.size() < 2 || !dbus_signature_validate_single(full.c_str(), nullptr)) return false;
        std::string sig = full.substr(1);
        for (const auto& item : v->items)
            if (item.signature() != sig) return false;
        return write_container(it, DBUS_TYPE_ARRAY, sig.c_str(), v->items);
    }
    if (const auto* v = std::get_if<Struct>(&s)) {
        // Structs and dict entries open their containers with a null signature, and their fields
        // are written in order.
        return write_container(it, v->dict_entry ? DBUS_TYPE_DICT_ENTRY : DBUS_TYPE_STRUCT, nullptr,
                               v->fields);
    }
    if (const auto* v = std::get_if<Variant>(&s)) {
        // A variant must hold exactly one value, and that value's signature becomes the variant's
        // contained signature.
        if (v->inner.size() != 1) return false;
        std::string sig = v->inner.front().signature();
        return write_container(it, DBUS_TYPE_VARIANT, sig.c_str(), v->inner);
    }
    // Any alternative not matched above cannot be written.
    return false;
}

// T must match the wire width of the current argument; read_value chooses it from the type code.
template <class T>
T read_basic(DBusMessageIter* it) {
    T v{};
    dbus_message_iter_get_basic(it, &v);
    return v;
}

Value read_value(DBusMessageIter* it);

// Reads sibling arguments until the iterator runs out. An empty container gives an empty vector.
std::vector<Value> read_all(DBusMessageIter* it) {
    std::vector<Value> out;
    while (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_INVALID) {
        out.push_back(read_value(it));
        dbus_message_iter_next(it);
    }
    return out;
}

// Mirrors write_value type for type. An argument type it does not handle becomes a default Value.
Value read_value(DBusMessageIter* it) {
    switch (dbus_message_iter_get_arg_type(it)) {
        case DBUS_TYPE_BOOLEAN:
            return Value(read_basic<dbus_bool_t>(it) != 0);
        case DBUS_TYPE_BYTE:
            return Value(read_basic<std::uint8_t>(it));
        case DBUS_TYPE_INT16:
            return Value(read_basic<std::int16_t>(it));
        case DBUS_TYPE_UINT16:
            return Value(read_basic<std::uint16_t>(it));
        case DBUS_TYPE_INT32:
            return Value(read_basic<std::int32_t>(it));
        case DBUS_TYPE_UINT32:
            return Value(read_basic<std::uint32_t>(it));
        case DBUS_TYPE_INT64:
            return Value(static_cast<std::int64_t>(read_basic<dbus_int64_t>(it)));
        case DBUS_TYPE_UINT64:
            return Value(static_cast<std::uint64_t>(read_basic<dbus_uint64_t>(it)));
        case DBUS_TYPE_DOUBLE:
            return Value(read_basic<double>(it));
        case DBUS_TYPE_STRING:
            // The string is copied because the library's pointer points into the message, which
            // may be released later.
            return Value(std::string(read_basic<const char*>(it)));
        case DBUS_TYPE_OBJECT_PATH:
            return Value(ObjectPath{read_basic<const char*>(it)});
        case DBUS_TYPE_SIGNATURE:
            return Value(Signature{read_basic<const char*>(it)});
        case DBUS_TYPE_UNIX_FD: {
            // The library hands out a duplicate that the caller owns.
            int fd = read_basic<int>(it);
            // The shared_ptr gives the descriptor a single owner: every copy of this Value shares
            // it, and it is closed once. The number is also kept in the plain fd field.
            return Value(UnixFd{fd, std::make_shared<OwnedFd>(fd)});
        }
        case DBUS_TYPE_ARRAY: {
            // The iterator's signature covers the whole array type, so "a{sv}" gives the element
            // "{sv}". The library allocates this string, so it is freed with dbus_free.
            char* sig = dbus_message_iter_get_signature(it);
            std::string element = sig ? std::string(sig).substr(1) : std::string();
            dbus_free(sig);
            DBusMessageIter sub;
            dbus_message_iter_recurse(it, &sub);
            // Keeping the element signature lets an empty array still report its full type, such
            // as "as" with no items.
            return Value(Array{element, read_all(&sub)});
        }
        case DBUS_TYPE_STRUCT:
        case DBUS_TYPE_DICT_ENTRY: {
            // The flag keeps dict entries apart from structs, so they are written back with braces
            // instead of parentheses.
            bool entry = dbus_message_iter_get_arg_type(it) == DBUS_TYPE_DICT_ENTRY;
            DBusMessageIter sub;
            dbus_message_iter_recurse(it, &sub);
            return Value(Struct{read_all(&sub), entry});
        }
        case DBUS_TYPE_VARIANT: {
            DBusMessageIter sub;
            dbus_message_iter_recurse(it, &sub);
            // The variant's contents are read as a list, which normally holds one value.
            return Value(Variant{read_all(&sub)});
        }
        default:
            return Value();
    }
}

}  // namespace

// init_append places the iterator after the existing arguments, so successive calls add arguments
// in order. Returns false for an empty Message or a value that cannot be written.
bool Message::append(const Value& value) {
    if (!raw_) return false;
    DBusMessageIter it;
    dbus_message_iter_init_append(raw_, &it);
    return write_value(&it, value);
}

// dbus_message_iter_init returns false when the message has no arguments, which gives an empty
// vector.
std::vector<Value> Message::args() const {
    if (!raw_) return {};
    DBusMessageIter it;
    if (!dbus_message_iter_init(raw_, &it)) return {};
    return read_all(&it);
}

bool Message::is_error() const {
    return raw_ && dbus_message_get_type(raw_) == DBUS_MESSAGE_TYPE_ERROR;
}

bool Message::is_method_call() const {
    return raw_ && dbus_message_get_type(raw_) == DBUS_MESSAGE_TYPE_METHOD_CALL;
}

// The name comes from the header and the text from the first argument, and only when that argument
// is a string. A message without an error name keeps an empty name.
Error Message::error() const {
    Error e;
    if (!raw_) return e;
    if (const char* n = dbus_message_get_error_name(raw_)) e.name = n;
    auto a = args();
    if (!a.empty())
        if (const auto* s = a.front().get_if<std::string>()) e.message = *s;
    return e;
}

namespace {
// Header getters return null for an absent field, and this helper maps null to an empty string.
std::string str(const char* s) {
    return s ? std::string(s) : std::string();
}
}  // namespace

std::string Message::sender() const {
    return raw_ ? str(dbus_message_get_sender(raw_)) : "";
}
std::string Message::destination() const {
    return raw_ ? str(dbus_message_get_destination(raw_)) : "";
}
std::string Message::path() const {
    return raw_ ? str(dbus_message_get_path(raw_)) : "";
}
std::string Message::interface() const {
    return raw_ ? str(dbus_message_get_interface(raw_)) : "";
}
std::string Message::member() const {
    return raw_ ? str(dbus_message_get_member(raw_)) : "";
}
// The signature of the whole body, such as "sobuasa{sv}" for six arguments.
std::string Message::signature() const {
    return raw_ ? str(dbus_message_get_signature(raw_)) : "";
}

}  // namespace tovra::dbus
