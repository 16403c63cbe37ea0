/*
 * Sets up the process first, then passes the command line on.
 */
#include "main/process.h"

int main(int argc, char** argv) {
  tovra::main::start_process();
  tovra::main::main(argc, argv);
}
