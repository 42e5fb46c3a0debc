// A small program that sets up logging and crash reports like the application and then dies in
// the way its first argument names. Used by the crash report tests.
//   crash_helper <exception|segv|invariant|two-threads> <settings file> <crash dir> <log dir>
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "diagnostics/crash_report.hpp"
#include "diagnostics/logging.hpp"
#include "diagnostics/ui_context.hpp"
#include "tovra/log/log.hpp"

namespace {

void fault() {
    // A page that cannot be touched gives a real fault (not a raised signal).
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    std::string mode = argv[1];
    tovra_app_lib::logging::start_in(std::filesystem::path(argv[4]));
    for (int i = 0; i < 1000; ++i) {
        tovra::log::info("tovra_app_lib::helper", "line", {{"i", std::to_string(i)}});
    }
    tovra::log::flush();
    tovra_app_lib::crash::init_with(std::filesystem::path(argv[2]), std::filesystem::path(argv[3]));
    tovra_app_lib::set_ui_context({.screen = "app/eq",
                                   .recent = {"discovery", "app/eq"},
                                   .locale = "fi",
                                   .device = "HQZ70.3 Kitchen",
                                   .firmware = std::nullopt});

    if (mode == "exception") {
        std::thread worker([] {
            pthread_setname_np(pthread_self(), "worker");
            throw std::runtime_error("boom from the worker");
        });
        worker.join();
    } else if (mode == "segv") {
        fault();
    } else if (mode == "invariant") {
        tovra_app_lib::crash::panic("invariant broken: queue length 3 > 2");
    } else if (mode == "two-threads") {
        std::thread a(fault), b(fault);
        a.join();
        b.join();
    }
    return 3;
}
