#include "cli/Entry.h"
#include "platform/Signals.h"

int main(int argc, char** argv) {
    opcdir::installSignalHandlers();
    return opcdir::runProgram(argc, argv);
}
