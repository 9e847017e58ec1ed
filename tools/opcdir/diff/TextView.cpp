/*
 * Prints a document's text: viewDocument walks the opened source and calls back into Printer,
 * which hands each line to writeOut as it comes.
 */
#include "diff/TextView.h"

#include "cli/Errors.h"
#include "cli/Output.h"
#include "office/View.h"
#include "package/Source.h"

namespace opcdir {

namespace {

class Printer final : public ViewSink {
public:
    void section(const std::string&, const std::string&, const std::string& header) override {
        // An empty header adds no line, not even a blank one.
        if (!header.empty()) line(header);
    }
    void line(const std::string& text) override { writeOut(printableLines(text + "\n")); }
};

}  // namespace

int runTextView(const std::string& path, const Options& options) {
    const std::unique_ptr<PartSource> source = openSource(path, options);
    Printer printer;
    const NotADocument none = viewDocument(*source, printer);
    // An empty why means success; with an empty part the failure carries only path and reason.
    if (!none.why.empty()) throw Failure(path, none.part.empty() ? "" : partLabel(none.part), none.why);
    flushOut();
    return 0;
}

}  // namespace opcdir
