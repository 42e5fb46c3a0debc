// A download run in its own process for the updater tests, which kill it part-way:
//   updater_download_child <target> <ca file> <public key base64> <package url> <signature base64>
// Writes "chunk" on standard output once the first piece of the package is on disk.

#include <cstdio>
#include <string>

#include "tovra/shell/updater.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s target ca pubkey url signature\n", argv[0]);
        return 2;
    }
    tovra::shell::UpdaterSettings settings;
    settings.endpoints = {argv[4]};
    settings.target = argv[1];
    settings.ca_file = argv[2];
    settings.pubkey = argv[3];
    settings.current_version = "1.5.0";
    auto updater = tovra::shell::UpdaterBuilder(settings).build();
    if (!updater) {
        std::fprintf(stderr, "%s\n", updater.error().c_str());
        return 2;
    }
    tovra::shell::Update update;
    update.version = "1.6.0";
    update.url = argv[4];
    update.signature = argv[5];
    bool told = false;
    auto package = updater->download(update,
                                     [&](std::size_t, std::optional<std::uint64_t>) {
                                         if (told) return;
                                         told = true;
                                         std::fputs("chunk\n", stdout);
                                         std::fflush(stdout);
                                     },
                                     {});
    if (!package) {
        std::fprintf(stderr, "%s\n", package.error().c_str());
        return 1;
    }
    return 0;
}
