// Interim console logger: warnings and errors to standard error. The full facility (filters,
// rolling files, background writer) replaces this file.
#include "tovra/log/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace tovra::log {

bool enabled(Level level, std::string_view) { return level >= Level::warn; }

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    std::string line(target);
    line += ": ";
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        line += f.value;
    }
    line += '\n';
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fputs(line.c_str(), stderr);
}

}  // namespace tovra::log
