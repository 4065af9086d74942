#include "StartupFailure.h"

#include <unistd.h>

#include "Console.h"

// _exit runs no destructors that a streaming thread could still be using.
void exitWithFailure(const std::string& message) {
  console::err(message);
  _exit(1);
}
