#pragma once
// The run step: assembles the application on the shell and runs it.

namespace bv::lib {

// The process's main function: 0 on a normal end, 101 on a fatal start-up failure.
int program_entry();
void run_from_main();
void run();

}  // namespace bv::lib
