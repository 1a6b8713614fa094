// Densitra's entry point. The window shell is not built yet: the program says so and exits.
#include <cstdio>

int main() {
    std::fputs("Densitra 0.5.0: the window is not built yet, so the program is not runnable yet.\n"
               "Run `make test` to build and test the library.\n",
               stdout);
    return 0;
}
