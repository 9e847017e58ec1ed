// The options of the command being run, as main read them.
#pragma once

#include <string>
#include <vector>

namespace opcdir {

// What main read from the command line, handed to the command it runs.
struct Options {
    bool json = false;    // ls --json
    bool noSync = false;  // --no-sync: nothing written is flushed to the disk
    int level = 6;        // pack --level
    unsigned jobs = 0;    // pack --jobs; 0: one thread per core
    std::string contentType;  // put --content-type
    bool strict = false;      // put and pack --strict
    bool deep = false;        // check --deep
    bool dryRun = false;      // recover --dry-run
    unsigned waitSeconds = 60;  // --wait: for another program's commit lock
    bool withoutLocks = false;  // --without-locks: folders held unlocked where locks are refused
    bool text = false;          // textconv --text
    bool stat = false;          // diff --stat
    bool nameOnly = false;      // diff --name-only
    std::vector<std::string> ignore;  // diff --ignore: globs over part names
};

}  // namespace opcdir
