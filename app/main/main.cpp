// Entry point: everything happens in the start-up, which never returns.
#include <csignal>

#include "main/window/run.hpp"

int main() {
    // A headset that drops its link must end the session, not the process: writes to a socket
    // the peer closed answer EPIPE instead of raising SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    tovra_app_lib::run();
}
