#pragma once
// Structured logging: a target (for example "tovra_app_lib::session"), a message and named fields.
// Records pass the filter before any formatting; writing never blocks the caller.

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovra::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
    std::string_view key;
    std::string value;
};

// True when a record of this level and target passes the active filter.
bool enabled(Level level, std::string_view target);

// Writes one record when it passes the filter.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::error, t, m, f); }

}  // namespace tovra::log
