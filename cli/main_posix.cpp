/*
 * Hands the whole argument vector to run() and returns its status.
 */
#include <cstddef>

#include "cli/run.h"

int main(int argc, char** argv) { return dtmfgen::run({argv, static_cast<std::size_t>(argc)}); }
