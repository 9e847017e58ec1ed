/*
 * Supplies the wording and classification behind the commands' failures. The guarded template
 * passes a library exception through describe for its message, then isStale decides whether
 * ChangedMeanwhile or a plain Failure is thrown. The labels quote a name so that a message can
 * tell parts from entries.
 */
#include "cli/Errors.h"

#include <opc/core/FileSystemOps.h>

#include <cerrno>
#include <vector>

namespace opcdir {

std::string partLabel(const std::string& name) {
    return "part \"" + name + "\"";
}

std::string entryLabel(const std::string& name) {
    return "entry \"" + name + "\"";
}

namespace {

// text without a ": "-separated piece that repeats the one before it, as in
// "Permission denied: Permission denied".
std::string withoutRepeats(const std::string& text) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(": ", start);
        const std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        // Only neighbours are compared: "a: a: b" becomes "a: b", while "a: b: a" stays whole.
        if (pieces.empty() || piece != pieces.back()) pieces.push_back(piece);
        if (at == std::string::npos) break;
        start = at + 2;
    }
    std::string out;
    for (const std::string& piece : pieces) out += (out.empty() ? "" : ": ") + piece;
    return out;
}

}  // namespace

std::u16string widePath(const std::string& path) {
    try {
        return opc::fromUtf8(path);
    } catch (const opc::Exception&) {
        // The path goes in as the subject, so the message need not repeat it.
        throw Failure(path, "", "the path is not valid UTF-8");
    }
}

std::string describe(const opc::Exception& e) {
    std::string message = e.what();
    if (e.code()) {
        const std::string text = e.code().message();
        // Phrases that already say what the code's own text would say again.
        struct Said {
            boost::system::errc::errc_t code;
            const char* phrase;
        };
        static const Said kSaid[] = {
            {boost::system::errc::no_such_file_or_directory, "does not exist"},
            {boost::system::errc::file_exists, "already exists"},
            {boost::system::errc::file_exists, "was interrupted"},
        };
        // The code's text is added only if the message lacks it; a message saying "does not exist"
        // with no_such_file_or_directory gains nothing.
        bool said = message.find(text) != std::string::npos;
        for (const Said& s : kSaid)
            said = said || (e.code() == s.code && message.find(s.phrase) != std::string::npos);
        if (!said) message += ": " + text;
    }
    // Also drops repeats that were already inside the library's own message.
    return withoutRepeats(message);
}

bool isStale(const opc::Exception& e) {
    return e.code() == opc::changedSinceOpenedCode();
}

}  // namespace opcdir
