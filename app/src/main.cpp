// Entry point: everything happens in the start-up, which never returns.
#include "window/run.hpp"

int main() { tovra_app_lib::run(); }
