// Entry point. The window and the application core are built up in app/src.
#include <cstdio>

int main() {
    std::puts("tovra app 1.5.0");
    return 0;
}
