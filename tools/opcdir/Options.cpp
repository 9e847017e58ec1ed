/*
 * Gives every caller the same Options object, built on first use.
 */
#include "Options.h"

namespace opcdir {

Options& options() {
    static Options shared;
    return shared;
}

}  // namespace opcdir
