/*
 * Converts UTF-16 arguments to UTF-8 in order, all or nothing: the first one the library refuses
 * ends the conversion with a UsageError.
 */
#include "cli/Entry.h"

#include "cli/Errors.h"

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/Names.h>

namespace opcdir {

std::vector<std::string> utf8Arguments(const std::vector<std::u16string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const std::u16string& arg : args) {
        try {
            out.push_back(opc::toUtf8(arg));
        } catch (const opc::Exception&) {
            // Counted from zero: after two converted arguments, out.size() is 2.
            throw UsageError("argument " + std::to_string(out.size()) + " (" + opc::quoted(arg) +
                             ") is not valid UTF-16: it holds a lone surrogate");
        }
    }
    return out;
}

}  // namespace opcdir
