// The program entry: everything it does is a step of the start-up sequence in the library.

#include "lib/run_gateway.hpp"
#include "lib/startup/startup.hpp"

int main(int argc, char** argv) {
    // Every write reports a reader that went away as EPIPE; the signal must not end the
    // process first.
    kestrune::lib::ignore_sigpipe();
    // Until the signal manager takes SIGHUP over, an early reload request must not end
    // the process.
    kestrune::lib::ignore_sighup();
    return kestrune::lib::startup::run_program(argc, argv);
}
