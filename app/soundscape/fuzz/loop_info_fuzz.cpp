// loop_info::read on arbitrary file contents, through a memory file so that the top-level scan
// seeks and reads as it does on disk; and parse_moov on the same bytes taken as a moov body.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "soundscape/loop_info.hpp"

namespace loop_info = tovra_app_lib::soundscape::loop_info;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("loop-info", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) {
        return 0;
    }
    if (size && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    (void)loop_info::read(path);
    (void)loop_info::parse_moov({data, size});
    return 0;
}
