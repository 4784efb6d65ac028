// tarnwick-status's main(): the command is status_run (jump/status.cpp), which a test runs in
// process under the scripted double.
#include <cstdio>
#include <exception>

#include "jump/status.h"
#include "jump/terminate.h"

int main(int argc, char** argv) {
  std::set_terminate(tarnwick_terminate);
  return status_run(argc, argv, stdout, stderr);
}
