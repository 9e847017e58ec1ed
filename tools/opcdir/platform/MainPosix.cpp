/*
 * Closed standard descriptors are filled first, since the signal handlers' pipe could otherwise
 * take their numbers.
 */
#include "cli/Entry.h"
#include "platform/Signals.h"
#include "platform/System.h"

int main(int argc, char** argv) {
    opcdir::openClosedStandardDescriptors();
    opcdir::installSignalHandlers();
    return opcdir::runProgram(argc, argv);
}
