// The program entry: everything it does is a step of the start-up sequence in the library.

#include "lib/startup/startup.hpp"

int main(int argc, char** argv) { return kestrune::lib::startup::run_program(argc, argv); }
