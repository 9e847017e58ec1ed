// The arguments come as UTF-16 and leave as the UTF-8 the rest of the tool
// reads; the console shows UTF-8, and the standard streams carry bytes, not
// text with CR LF line ends.
#include "cli/Entry.h"
#include "cli/Errors.h"
#include "platform/Signals.h"
#include "platform/System.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    opcdir::openClosedStandardDescriptors();
    const UINT consolePage = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    opcdir::installSignalHandlers();
    int status;
    try {
        std::vector<std::u16string> wide;
        wide.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) {
            const wchar_t* arg = argv[i];
            std::u16string copy;
            for (; *arg; ++arg) copy.push_back(static_cast<char16_t>(*arg));
            wide.push_back(std::move(copy));
        }
        std::vector<std::string> args = opcdir::utf8Arguments(wide);
        std::vector<char*> pointers;
        for (std::string& arg : args) pointers.push_back(&arg[0]);
        pointers.push_back(nullptr);
        status = opcdir::runProgram(argc, pointers.data());
    } catch (const opcdir::UsageError& e) {
        status = opcdir::reportUsageError(e.what());
    }
    // 0 when the console was never ours: nothing to give back.
    if (consolePage != 0) ::SetConsoleOutputCP(consolePage);
    return status;
}
