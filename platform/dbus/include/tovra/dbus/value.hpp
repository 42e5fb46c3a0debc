#pragma once
// D-Bus values: every basic type, arrays, dictionaries, structs and variants, as plain C++ data
// that can be written into a message and read back from one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovra::dbus {

// An owned file descriptor; closed when the last holder lets go.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct ObjectPath {
    std::string value;
    bool operator==(const ObjectPath&) const = default;
};

struct Signature {
    std::string value;
    bool operator==(const Signature&) const = default;
};

// A descriptor carried in a message. Writing duplicates `fd`; a value read from a message owns its
// descriptor through `owned`.
struct UnixFd {
    int fd = -1;
    std::shared_ptr<OwnedFd> owned;
};

class Value;

struct Array {
    std::string element_signature;  // needed for empty arrays
    std::vector<Value> items;
};

struct Struct {
    std::vector<Value> fields;
    bool dict_entry = false;  // a "{kv}" entry of a dictionary
};

struct Variant {
    std::vector<Value> inner;  // exactly one value
};

class Value {
  public:
    using Storage = std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                                 std::uint32_t, std::int64_t, std::uint64_t, double, std::string,
                                 ObjectPath, Signature, UnixFd, Array, Struct, Variant>;

    Value() : v_(false) {}
    template <class T>
    requires std::is_constructible_v<Storage, T&&> Value(T&& v)
        : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design
    Value(const char* s) : v_(std::string(s)) {}

    const Storage& storage() const { return v_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }

    // The D-Bus signature of this value.
    std::string signature() const;

    // Looks through variants: the value a variant holds, or this value itself.
    const Value& unwrap() const;

    // Convenience readers (through variants); null when the value has another type.
    const std::string* as_string() const;
    const bool* as_bool() const;
    const std::string* as_object_path() const;

    // For a dictionary (an array of dict entries): the value under a string or object-path key,
    // or null.
    const Value* find(std::string_view key) const;

    // Builders.
    static Value variant(Value inner);
    // a{sv}
    static Value string_dict(std::vector<std::pair<std::string, Value>> entries);
    static Value array(std::string element_signature, std::vector<Value> items);

  private:
    Storage v_;
};

}  // namespace tovra::dbus
