/*
 * Sets signal handling up before the program runs; its result becomes the exit status.
 */
#include "Entry.h"
#include "Signals.h"

int main(int argc, char** argv) {
    opcdir::installSignalHandlers();
    return opcdir::runProgram(argc, argv);
}
