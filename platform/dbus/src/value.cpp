/*
 * Implements the Value helpers: it computes D-Bus type signatures recursively, looks through
 * nested variants, gives typed getters and dictionary lookup, and builds common shapes such as
 * variants and string-keyed dictionaries. It also defines how OwnedFd closes the descriptor it
 * holds. The typed getters and find all go through unwrap, so a value wrapped in any number of
 * variants reads like the bare value.
 */
#include "tovra/dbus/value.hpp"

#include <unistd.h>

namespace tovra::dbus {

// Closes the descriptor this object holds before taking the other one. The source is set to -1, so
// only one object closes a descriptor.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// A negative value means that nothing is owned.
OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Merges the lambdas below into one visitor for std::visit.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Each scalar maps to its one-letter D-Bus type code, and containers build their signatures from
// their contents.
std::string Value::signature() const {
    return std::visit(Overload{
                          [](bool) -> std::string { return "b"; },
                          [](std::uint8_t) -> std::string { return "y"; },
                          [](std::int16_t) -> std::string { return "n"; },
                          [](std::uint16_t) -> std::string { return "q"; },
                          [](std::int32_t) -> std::string { return "i"; },
                          [](std::uint32_t) -> std::string { return "u"; },
                          [](std::int64_t) -> std::string { return "x"; },
                          [](std::uint64_t) -> std::string { return "t"; },
                          [](double) -> std::string { return "d"; },
                          [](const std::string&) -> std::string { return "s"; },
                          [](const ObjectPath&) -> std::string { return "o"; },
                          [](const Signature&) -> std::string { return "g"; },
                          [](const UnixFd&) -> std::string { return "h"; },
                          [](const Array& a) -> std::string {
                              // An explicit element signature wins; otherwise the first item
                              // decides. Array{"", {Value(std::int32_t{1})}} gives "ai", while an
                              // empty array with no element signature gives "a", which cannot be
                              // written.
                              if (!a.element_signature.empty() || a.items.empty())
                                  return "a" + a.element_signature;
                              return "a" + a.items.front().signature();
                          },
                          [](const Struct& s) -> std::string {
                              // A dict entry holding a string and a variant gives "{sv}"; a struct
                              // holding an int32 and a string gives "(is)".
                              std::string sig = s.dict_entry ? "{" : "(";
                              for (const auto& f : s.fields) sig += f.signature();
                              sig += s.dict_entry ? "}" : ")";
                              return sig;
                          },
                          [](const Variant&) -> std::string { return "v"; },
                      },
                      v_);
}

// Follows nested variants to their first inner value. An empty variant stops the walk, and the
// variant itself is returned.
const Value& Value::unwrap() const {
    const Value* v = this;
    while (const auto* var = v->get_if<Variant>()) {
        if (var->inner.empty()) break;
        v = &var->inner.front();
    }
    return *v;
}

// Returns null when the unwrapped value holds another type.
const std::string* Value::as_string() const {
    return unwrap().get_if<std::string>();
}
const bool* Value::as_bool() const {
    return unwrap().get_if<bool>();
}
const std::string* Value::as_object_path() const {
    const auto* p = unwrap().get_if<ObjectPath>();
    return p ? &p->value : nullptr;
}

// Looks for a key among the dict entries of an array, after unwrapping it. Items that are not
// two-field dict entries are skipped, and with duplicate keys the first one wins. The returned
// value may still be a variant, which the as_* getters unwrap.
const Value* Value::find(std::string_view key) const {
    const auto* arr = unwrap().get_if<Array>();
    if (!arr) return nullptr;
    for (const auto& item : arr->items) {
        const auto* entry = item.get_if<Struct>();
        if (!entry || !entry->dict_entry || entry->fields.size() != 2) continue;
        const Value& k = entry->fields[0];
        if (const auto* s = k.get_if<std::string>(); s && *s == key) return &entry->fields[1];
        // Object-path keys let this look up the outer level of an "a{oa{sa{sv}}}" reply.
        if (const auto* p = k.get_if<ObjectPath>(); p && p->value == key) return &entry->fields[1];
    }
    return nullptr;
}

Value Value::variant(Value inner) {
    Variant v;
    v.inner.push_back(std::move(inner));
    return Value(std::move(v));
}

// Builds an "a{sv}" dictionary and wraps each value in a variant. The element signature is fixed,
// so an empty dictionary still reports "a{sv}". Duplicate keys are kept as given.
Value Value::string_dict(std::vector<std::pair<std::string, Value>> entries) {
    Array a{"{sv}", {}};
    a.items.reserve(entries.size());
    for (auto& [k, v] : entries) {
        Struct e;
        e.dict_entry = true;
        e.fields.emplace_back(std::move(k));
        e.fields.push_back(variant(std::move(v)));
        a.items.emplace_back(std::move(e));
    }
    return Value(std::move(a));
}

// The element signature is stored as given, which lets an empty array carry its type.
Value Value::array(std::string element_signature, std::vector<Value> items) {
    return Value(Array{std::move(element_signature), std::move(items)});
}

}  // namespace tovra::dbus
