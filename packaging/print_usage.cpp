// Prints varnex's option help, which the program itself never prints (a help
// request starts it with every default). The build runs it in place of
// `varnex --help` to write the manual page.

#include "core/config.hpp"

#include <cstdio>

int main() {
    std::fputs(varnex::args_help().c_str(), stdout);
    return 0;
}
