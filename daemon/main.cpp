/*
 * Parses the command line, then exits at once, re-executes the program in the background or runs
 * the daemon here, returning the chosen path's exit code.
 */
#include "server.h"

int main(int argc, char** argv) {
  zusarn::silenceRpcLibraryOutput();
  const zusarn::CommandLine commandLine = zusarn::parseCommandLine(argc, argv);
  switch (commandLine.action) {
    case zusarn::CommandLine::Action::exit:
      return commandLine.exitCode;
    case zusarn::CommandLine::Action::runInBackground:
      return zusarn::runInBackground(argc, argv, commandLine.firstKeptArgument);
    case zusarn::CommandLine::Action::run:
      break;
  }
  return zusarn::runForeground();
}
