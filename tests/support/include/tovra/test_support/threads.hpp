#pragma once
// The threads of this process, as the kernel lists them.

#include <dirent.h>

#include <fstream>
#include <string>
#include <string_view>

namespace tovra::test_support {

// Every thread of the process, or only those whose name (comm) is `name`.
inline int threads_of_process(std::string_view name = {}) {
    int n = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (auto* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        if (!name.empty()) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            std::getline(comm, line);
            if (line != name) continue;
        }
        ++n;
    }
    ::closedir(tasks);
    return n;
}

}  // namespace tovra::test_support
