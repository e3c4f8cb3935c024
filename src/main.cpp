// The process entry: everything happens in the run step.
#include "lib/run.hpp"

int main() { return bv::lib::program_entry(); }
