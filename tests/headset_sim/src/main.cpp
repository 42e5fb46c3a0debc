// Serves one simulated headset on an already connected stream socket, for rigs that hand a
// socket over (for example the stand-in Bluetooth service):
//   tovra-headset-sim --fd N [--model hqz703|hqz40]
// Runs until the far end closes the link.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tovra/headset_sim/headset.hpp"

int main(int argc, char** argv)
{
    int fd = -1;
    std::string model = "hqz703";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--fd") == 0) {
            fd = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--model") == 0) {
            model = argv[i + 1];
        }
    }
    if (fd < 0 || (model != "hqz703" && model != "hqz40")) {
        std::fprintf(stderr, "usage: tovra-headset-sim --fd N [--model hqz703|hqz40]\n");
        return 2;
    }
    auto profile = model == "hqz40" ? tovra::headset_sim::Profile::hqz40() : tovra::headset_sim::Profile::hqz703();
    auto device = std::make_shared<tovra::headset_sim::Device>(profile);
    device->attach(fd);
    device->wait_link_closed(-1);
    device->stop();
    return 0;
}
