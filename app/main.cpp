/*
 * Hands the command line to varnex::run and returns its result as exit code.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) {
    return varnex::run(argc, argv);
}
