/*
 * Turns argv into an Invocation and writes the help and completion texts, all from two tables:
 * commandTable holds the commands with their argument counts, help and functions, optionTable the
 * options, the commands that take them and how a value is stored. parseCommandLine looks names up
 * through findCommand and findOption and lets takeOption write into Options; it runs no command.
 * Wrong usage comes back as text in the error field. helpText and completionWords walk the same
 * tables, so an entry added there shows up in parsing, help and completion alike.
 */
#include "cli/CommandLine.h"

#include "cli/Errors.h"
#include "commands/Commands.h"
#include "git/Filter.h"
#include "git/Merge.h"
#include "package/ContentTypes.h"

#include <algorithm>
#include <stdexcept>

namespace opcdir {

namespace {

// helpText prints this and kClosing as they stand, so their line breaks are set by hand to keep
// within kWidth.
const char kIntro[] =
    "Works on an OPC package (the container behind .docx, .xlsx, .pptx) kept as a\n"
    "folder tree: the part /word/document.xml is the file word/document.xml in the\n"
    "package folder PKG. Every change is committed whole or not at all. ls, cat,\n"
    "diff, check and textconv also read a ZIP-based package FILE directly. A FILE\n"
    "of \"-\" is standard input (standard output for pack).\n";

// This has no line breaks of its own, unlike kIntro: helpText puts the list of writing commands in
// front and passes the whole through wrapped, so the breaks follow the length of that list.
const char kNoSyncTail[] =
    "what they write is not flushed to the disk: faster, but a power cut soon after may lose or damage it. For "
    "scratch work only.";

// The statuses of diff, check and merge are also told in their entries in commandTable, so a
// change of meaning has to be made in both places.
const char kClosing[] =
    "Run 'opcdir COMMAND --help' for the details of one command.\n"
    "Exit status: 0 on success, 1 when the operation failed, 2 on wrong usage;\n"
    "diff and check: 0 same or clean, 1 different or problems found, 2 trouble;\n"
    "merge: 0 merged, 1 conflicts, 2 trouble.\n"
    "SIGINT, SIGTERM and SIGHUP discard what a command had begun and end opcdir by\n"
    "that signal (status 128 + its number in a shell); cat and ls end quietly by\n"
    "SIGPIPE when nobody reads their output any more.\n";

// Lines of help are at most this long.
constexpr std::size_t kWidth = 79;

// A decimal number of up to four digits, or -1.
int smallNumber(const std::string& text) {
    // Four digits at most keep n at 9999 or below, so it cannot overflow; no range in optionTable
    // goes beyond that. A sign, a space or an empty text gives -1, while leading zeros pass: "007"
    // is 7.
    if (text.empty() || text.size() > 4) return -1;
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        // For "60" n goes from 0 to 6 and then to 60.
        n = n * 10 + (c - '0');
    }
    return n;
}

OptionSpec flag(const char* name, std::vector<std::string> commands, const char* help, bool Options::*member) {
    // The value field stays empty, which is how findOption and takeOption recognise an option
    // without a value; "--json=1" therefore matches nothing and is reported as unknown. The
    // pointer to member says which bool of Options to set, and the text handed to take is ignored.
    OptionSpec o;
    o.name = name;
    o.commands = std::move(commands);
    o.help = help;
    o.take = [member](Options& options, const std::string&) { options.*member = true; };
    return o;
}

// A whole number from least to most; unit, when given, is named in messages.
OptionSpec number(const char* name, const char* value, std::vector<std::string> commands, int least, int most,
                  const std::string& unit, const char* help, void (*set)(Options&, int)) {
    // Of the numbers in optionTable only --level is short enough to be offered whole: 9 - 0 is
    // below 10, so offers gets the ten numbers 0 to 9. For --jobs, 1 to 256, and --wait it stays
    // empty.
    OptionSpec o;
    o.name = name;
    o.value = value;
    o.commands = std::move(commands);
    o.help = help;
    // takeOption puts this after "needs" when the value is missing: "--wait needs a number of
    // seconds", or "--level needs a number" where unit is empty.
    o.needs = unit.empty() ? "a number" : "a number of " + unit;
    // A short range is worth offering whole.
    if (most - least < 10)
        for (int n = least; n <= most; ++n) o.offers.push_back(std::to_string(n));
    // The message is prepared up to the opening quote, and the refused value is added later:
    // "--level takes 0 to 9, not "12"".
    const std::string range = o.name + " takes " + std::to_string(least) + " to " + std::to_string(most) +
                              (unit.empty() ? "" : " " + unit) + ", not \"";
    // Everything is captured by value because the function lives on in the option table after this
    // call has returned.
    o.take = [range, least, most, set](Options& options, const std::string& text) {
        const int n = smallNumber(text);
        // smallNumber gives -1 for what is no number, and since no least in the table is below 0,
        // this one test refuses that as well.
        if (n < least || n > most) throw UsageError(range + text + "\"");
        set(options, n);
    };
    return o;
}

OptionSpec text(const char* name, const char* value, std::vector<std::string> commands, const char* needs,
                const char* help, void (*take)(Options&, const std::string&)) {
    // The take function does its own checking here: it refuses a value by throwing UsageError,
    // which takeOption turns into a message. The needs text completes the message for a missing
    // value, as in "--ignore needs a pattern".
    OptionSpec o;
    o.name = name;
    o.value = value;
    o.commands = std::move(commands);
    o.needs = needs;
    o.help = help;
    o.take = take;
    return o;
}

const CommandSpec* findCommand(const std::string& name) {
    // Whole names are compared, so "che" does not find check. The pointer leads into the static
    // table and stays valid while the program runs; null means there is no such command.
    for (const CommandSpec& c : commandTable())
        if (name == c.name) return &c;
    return nullptr;
}

std::string label(const OptionSpec& o) {
    // Gives "--level N" for an option with a value and "--json" for one without.
    return o.value.empty() ? o.name : o.name + " " + o.value;
}

// text wrapped to kWidth: the first line begins with first, the others with
// indent spaces.
std::string wrapped(const std::string& first, std::size_t indent, const std::string& text) {
    std::string out;
    std::string line = first;
    bool empty = true;  // no word on the line yet
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        // The last word ends with the text; at then becomes size + 1, which ends the loop before
        // another substr.
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        // Two spaces in a row give an empty word, so runs of spaces count as one.
        if (word.empty()) continue;
        // The 1 is the space before the word: a line of 75 characters still takes a word of 3, as
        // 75 + 1 + 3 is 79, but not one of 4. Without the test of empty, a word too long for any
        // line would leave a line of nothing but indent before it.
        if (!empty && line.size() + 1 + word.size() > kWidth) {
            out += line + "\n";
            line = std::string(indent, ' ');
            empty = true;
        }
        // The first word follows first or the indent directly, as those bring their own spacing.
        line += (empty ? "" : " ") + word;
        empty = false;
    }
    // The last line is still unwritten when the loop ends. An empty text gives first and a line
    // break.
    return out + line + "\n";
}

// "  --level N   HELP" for each, the help in one column.
std::string optionLines(const std::vector<const OptionSpec*>& options) {
    // The widest label must be known before a line can be laid out. For pack it has 9 characters
    // ("--level N", "--no-sync"), so the help starts after 2 + 9 + 3 = 14.
    std::size_t width = 0;
    for (const OptionSpec* o : options) width = std::max(width, label(*o).size());
    const std::size_t column = 2 + width + 3;
    std::string out;
    for (const OptionSpec* o : options) {
        std::string first = "  " + label(*o);
        // The column lies at least three characters beyond the longest label, so resize only pads
        // here and cuts nothing off.
        first.resize(column, ' ');
        out += wrapped(first, column, o->help);
    }
    return out;
}

// The options command takes, those of every command among them only when
// everyCommandsToo; with no command, those of every command.
std::vector<const OptionSpec*> optionsOf(const CommandSpec* command, bool everyCommandsToo) {
    // For pack with everyCommandsToo false this gives --level, --jobs, --no-sync and --strict, in
    // the table's order; with true --wait and --without-locks come ahead of them. The pointers
    // lead into the static table, so the caller owns nothing.
    std::vector<const OptionSpec*> out;
    for (const OptionSpec& o : optionTable())
        if (command ? (o.everyCommand() ? everyCommandsToo : o.takenBy(command->name)) : o.everyCommand())
            out.push_back(&o);
    return out;
}

// The option of those allowed at this point that arg names: with a command,
// the options it takes; before one, every command's.
const OptionSpec* findOption(const std::string& arg, const CommandSpec* command) {
    for (const OptionSpec& o : optionTable()) {
        // Before the command is known, an option of a single command cannot be judged, so
        // "--level" in "opcdir --level 9 pack" is not found.
        if (!(command ? o.takenBy(command->name) : o.everyCommand())) continue;
        if (arg == o.name) return &o;
        // Accepts the form "--wait=5": longer than the name, beginning with it, and "=" right
        // after. The size is tested first so that there is a character at that position to look
        // at; "--waiting" fails on the "=".
        if (!o.value.empty() && arg.size() > o.name.size() && arg.compare(0, o.name.size(), o.name) == 0 &&
            arg[o.name.size()] == '=')
            return &o;
    }
    return nullptr;
}

// Sets the option arg names from its value, the rest of arg or argv[i + 1]
// (then i moves past it). Empty when good, else the message of wrong usage.
std::string takeOption(const OptionSpec& o, const std::string& arg, int& i, int argc, char** argv,
                       Options& options) {
    std::string value;
    if (!o.value.empty()) {
        // findOption lets arg be longer than the name only as NAME=VALUE, so what follows the "="
        // is the value, even when it is empty. Otherwise the next argument is taken whatever it
        // looks like, one that begins with "-" included.
        if (arg.size() > o.name.size())
            value = arg.substr(o.name.size() + 1);
        else if (i + 1 < argc)
            value = argv[++i];
        else
            return o.name + " needs " + o.needs;
    }
    try {
        // A refusal arrives as UsageError and goes back as text, because parseCommandLine reports
        // through the error field. Other exceptions pass through.
        o.take(options, value);
    } catch (const UsageError& e) {
        return e.what();
    }
    return std::string();
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

}  // namespace

bool OptionSpec::takenBy(const std::string& command) const {
    // An empty list stands for every command, which is how --wait and --without-locks are entered
    // in optionTable.
    return commands.empty() || std::find(commands.begin(), commands.end(), command) != commands.end();
}

const std::vector<CommandSpec>& commandTable() {
    // Built on the first call and kept, so pointers from findCommand stay good. The order here is
    // the order in the general help and in the completion words. After the summary come the least
    // and the largest number of arguments; a largest of 0 sets no limit, as rm needs. Descriptions
    // are printed as written, so they carry their own line breaks and end in one. Arguments and
    // notes may be empty but not null, since helpText looks at their first character.
    static const std::vector<CommandSpec> table = {
        {"ls", "PKG|FILE", "list every part with its size in bytes", 1, 1,
         "Lists every part of the package folder PKG, or of the ZIP-based package FILE\n"
         "(.docx, .xlsx, .pptx, ...), with its size in bytes, in name order, the\n"
         "content-types part /[Content_Types].xml first and marked \"(content types)\".\n"
         "A complete run of interleaved pieces /a.xml/[0].piece ... /a.xml/[n].last.piece\n"
         "is listed as the one part /a.xml with the pieces' summed size.\n",
         "", "opcdir ls report.docx", runLs, 1, true},
        {"cat", "PKG|FILE PART", "write a part's bytes to standard output", 2, 2,
         "Writes the bytes of the part PART of the package folder PKG, or of the\n"
         "ZIP-based package FILE, to standard output. Part names begin with \"/\". An\n"
         "interleaved part is its pieces' bytes in order. An archive entry whose CRC\n"
         "or size does not match fails once its end is read (status 1).\n",
         "", "opcdir cat report.docx /word/document.xml > document.xml", runCat, 1, true},
        {"put", "PKG PART [FILE]", "make FILE (default: standard input) the part's content", 2, 3,
         "Makes the content of FILE, or of standard input when FILE is absent or \"-\",\n"
         "the new content of the part PART of the package PKG: an existing part is\n"
         "rewritten, a new one created. The change is committed when everything was\n"
         "read and written, and discarded on any error. When another program commits\n"
         "PKG meanwhile, the change is made again on the newer version.\n"
         "\n"
         "In the same commit /[Content_Types].xml gets what covers PART, if nothing\n"
         "does yet: a Default for an extension put knows (png, jpeg, jpg, gif, bmp,\n"
         "tiff, tif, svg, emf, wmf, wdp, webp, xml, rels, vml, odttf, pdf, txt, mp3,\n"
         "mp4, wav, docx, xlsx, pptx), or with --content-type an Override. Each entry\n"
         "added is told in one line on standard output, like\n"
         "  added <Default Extension=\"png\" ContentType=\"image/png\"/> to /[Content_Types].xml\n"
         "and a part left uncovered in a warning on standard error saying \"no content\n"
         "type covers\" it; with --strict that is fatal and nothing is changed.\n",
         "", "opcdir put report /word/document.xml document.xml", runPut, 1},
        {"rm", "PKG PART...", "delete parts, all in one commit", 2, 0,
         "Deletes the parts PART... of the package PKG in one commit. If any of them is\n"
         "not a part of PKG, nothing is deleted. /[Content_Types].xml cannot be deleted.\n",
         "", "opcdir rm report /docProps/thumbnail.jpeg /customXml/item1.xml", runRm, 1},
        {"new", "PKG", "make a new package with a minimal [Content_Types].xml", 1, 1,
         "Makes a new package folder PKG holding only a minimal /[Content_Types].xml,\n"
         "with defaults for the extensions rels and xml. Nothing may exist at PKG yet,\n"
         "and the folder it is to be in must exist.\n",
         "", "opcdir new sample", runNew, 1},
        {"unpack", "FILE PKG", "turn a ZIP-based package into a new package folder", 2, 2,
         "Turns the ZIP-based package FILE (.docx, .xlsx, .pptx or any OPC archive)\n"
         "into a new package folder PKG, which appears whole or not at all. Nothing may\n"
         "exist at PKG yet, and the folder it is to be in must exist. The item a/b.xml\n"
         "becomes the part /a/b.xml, its name kept exactly (percent escapes included),\n"
         "read as UTF-8, or as CP437 where the entry is not flagged UTF-8. Entries\n"
         "named like [trash]... are skipped. An archive with a name that could leave\n"
         "the folder (absolute, \"..\", \".\" or empty segments, backslash), a name given\n"
         "twice, entries that share their compressed data, or no [Content_Types].xml\n"
         "is refused before anything is written.\n"
         "libzip reads a NUL in a name as a space. Local headers need not repeat the\n"
         "central directory's times; every entry's CRC and size are checked as it is\n"
         "read, and a mismatch leaves nothing.\n",
         "", "opcdir unpack report.docx report", runUnpack, 1},
        {"pack", "PKG FILE", "turn a package folder into a ZIP-based package", 2, 2,
         "Turns the package folder PKG into the ZIP-based package FILE. The same parts\n"
         "give the same bytes, whatever the files' times, the time zone or the number\n"
         "of threads:\n"
         "  - the entry [Content_Types].xml first, then every part in the byte order of\n"
         "    its UTF-8 name, named by its part name less the leading \"/\" (flagged\n"
         "    UTF-8 where not ASCII);\n"
         "  - every entry dated SOURCE_DATE_EPOCH (seconds since 1970, UTC) when that is\n"
         "    set, else 1980-01-01 00:00:00, the earliest a ZIP header holds;\n"
         "  - no extra fields (no extended times, no owners);\n"
         "  - deflated at the chosen level, each part in blocks of 256 KiB compressed on\n"
         "    several threads and joined into one stream.\n"
         "The archive is written beside FILE and renamed into place, so FILE is either\n"
         "replaced whole or left as it was. FILE may not be inside PKG.\n",
         "Each problem opcdir check would report (a part without a content type, a\n"
         "stray file such as an editor backup, ...) is a warning on standard error;\n"
         "with --strict it is fatal.\n",
         "opcdir pack report report.docx", runPack, 1},
        {"diff", "A B", "show what changed between two packages", 2, 2,
         "Compares the packages A and B, each a package folder or a ZIP-based file, part\n"
         "by part (the content-types part first, then in name order), and prints one\n"
         "block for each part that differs:\n"
         "  added NAME (SIZE bytes, sha256 HASH)\n"
         "  removed NAME (SIZE bytes, sha256 HASH)\n"
         "  changed NAME, then for an XML part (.xml, .rels or an XML content type) a\n"
         "    unified diff of both sides pretty-printed (for display only: nothing is\n"
         "    rewritten), or \"(layout only: ...)\" when they pretty-print the same;\n"
         "    for any other part \"(binary)\" and the size and SHA-256 of each side.\n"
         "XML that is not well-formed is compared as stored.\n",
         "Exit status: 0 when the packages hold the same parts with the same bytes, 1\n"
         "when they differ, 2 on trouble (a package that cannot be read). Ignored\n"
         "parts count for neither.\n",
         "opcdir diff --stat --ignore '/docProps/*' old.docx new.docx", runDiff, 2, true},
        {"check", "PKG|FILE", "report what is wrong with a package", 1, 1,
         "Checks the package folder PKG or the ZIP-based package FILE and prints one\n"
         "line \"PART: PROBLEM\" for each problem, in name order:\n"
         "  - a part that no Default (by extension, any letter case) or Override of\n"
         "    /[Content_Types].xml covers; a missing or malformed /[Content_Types].xml;\n"
         "  - a relationship part (.../_rels/NAME.rels) that is not well-formed or\n"
         "    belongs to no part, and each relationship whose internal target (relative\n"
         "    to the source part's folder, percent escapes decoded) is not a part;\n"
         "  - names that OPC takes for one part (equal but for ASCII letter case);\n"
         "  - stray files: any name with a segment beginning with \".\" (.git/,\n"
         "    .DS_Store, .#x, .x.swp; /_rels/.rels excepted) or __MACOSX, and names\n"
         "    ending in ~, .swp, .swo, .bak, .orig, .rej, or like #x#, Thumbs.db,\n"
         "    desktop.ini;\n"
         "  - interleaved pieces (/a.xml/[0].piece ... [n].last.piece) with gaps, no or\n"
         "    several last pieces, or misnamed;\n"
         "  - in a ZIP-based package, first and in archive order, each name unpack would\n"
         "    refuse and each entry whose CRC or size does not match (every entry is\n"
         "    read in full), as \"entry \"NAME\": PROBLEM\".\n"
         "With --deep, every other XML part is parsed too, and the first error of one\n"
         "that is not well-formed (an undeclared namespace prefix included) is shown\n"
         "with its line; what points elsewhere by index or id is followed: cells whose\n"
         "shared string or cell format is out of range, sheets or slides that share a\n"
         "sheetId, a name, a sldId or a relationship, or name none, and a part whose\n"
         "content type is not the one the relationship reaching it asks for.\n"
         "\n"
         "Exit status: 0 when clean, 1 when problems were found, 2 on trouble.\n",
         "", "opcdir check --deep report.docx", runCheck, 2, true},
        {"textconv", "PKG|FILE", "print a package as text, for git diff", 1, 1,
         "Prints the package as stable text, for git's diff driver: for each part, the\n"
         "content-types part first and then in name order, a line \"== NAME\" followed\n"
         "by its XML pretty-printed, or, for a part that is not XML, the one line\n"
         "\"== NAME: binary, SIZE bytes, sha256 HASH\". With\n"
         "  .gitattributes:  *.docx diff=opcdir\n"
         "  git config diff.opcdir.textconv \"opcdir textconv\"\n"
         "git diff shows the changes inside .docx files.\n",
         "", "opcdir textconv --text report.docx | less", runTextconv, 1, true},
        {"recover", "PKG|PARENT", "tidy the temporary folders a crash left", 1, 1,
         "Applies the crash-recovery rule to the .opc-tmp-* folders a commit keeps\n"
         "beside a package, once no commit is running: where the package is missing,\n"
         "the complete folder of an interrupted commit is renamed to its path; folders\n"
         "left over beside a complete package, and unfinished output of a session that\n"
         "never committed, are removed; a folder a running program holds, or one not\n"
         "marked with its package, is left alone. One line on standard output for each\n"
         "step, like \"removed FOLDER: WHY\" or \"renamed FOLDER to PKG: WHY\", or one\n"
         "line saying there is nothing to recover.\n"
         "\n"
         "PKG is a package folder (it holds [Content_Types].xml) or the path of a\n"
         "missing one; PARENT a folder that holds packages, all of which are recovered.\n",
         "", "opcdir recover --dry-run documents", runRecover, 1},
        {"clean", "[NAME]", "git's clean filter: a ZIP-based package, stored", 0, 1,
         "Reads a ZIP-based package on standard input and writes its canonical stored\n"
         "form to standard output, for git's clean filter: every part byte for byte,\n"
         "stored (level 0), the entry [Content_Types].xml first and then the others in\n"
         "the byte order of their names, each dated 1980-01-01 00:00:00 with no extra\n"
         "fields, so the same parts always give the same bytes. Folder and [trash]\n"
         "entries are left out. Input that is no ZIP-based package passes unchanged;\n"
         "so does a package that cannot be read whole (a damaged entry, say), with a\n"
         "warning on standard error. NAME (git's %f) names the file in warnings.\n"
         "Input larger than OPCDIR_STDIN_LIMIT bytes (default 1 GiB) passes unchanged.\n"
         "\n"
         "  .gitattributes:  *.docx filter=opcdir\n"
         "  git config filter.opcdir.clean \"opcdir clean %f\"\n"
         "  git config filter.opcdir.smudge \"opcdir smudge %f\"\n",
         "", "opcdir clean < report.docx > stored.docx", runClean, 1},
        {"smudge", "[NAME]", "git's smudge filter: a ZIP-based package, deflated", 0, 1,
         "Like opcdir clean, but writes the working form for git's smudge filter: the\n"
         "same entries in the same order, deflated at level 6. opcdir clean of it gives\n"
         "back the stored form, so git status is clean right after a checkout.\n",
         "", "opcdir smudge < stored.docx > report.docx", runSmudge, 1},
        {"filter-process", "", "git's long-running filter process for both", 0, 0,
         "Speaks git's long-running filter protocol (version 2, capabilities clean and\n"
         "smudge) on standard input and output, doing for each file what opcdir clean\n"
         "or opcdir smudge does, so that one process serves a whole checkout:\n"
         "\n"
         "  .gitattributes:  *.docx filter=opcdir\n"
         "  git config filter.opcdir.process \"opcdir filter-process\"\n"
         "\n"
         "A file larger than OPCDIR_STDIN_LIMIT bytes (default 1 GiB) is answered with\n"
         "status=error, which leaves it to git unfiltered. Ends when git closes\n"
         "standard input; status 1 when what git sends is not the protocol.\n",
         "", "git config filter.opcdir.process \"opcdir filter-process\"", runFilterProcess, 1},
        {"merge", "BASE OURS THEIRS [PATH]", "git's merge driver: merge two versions part by part", 3, 4,
         "Merges the ZIP-based packages OURS and THEIRS, two versions of BASE, part by\n"
         "part, and writes the result into OURS, for git's merge driver (%O %A %B %P;\n"
         "PATH names the file in messages). A part changed, added or removed on one side\n"
         "only is taken from that side. Where both sides changed a part: the entries of\n"
         "/[Content_Types].xml (Defaults by extension, Overrides by part name) and of a\n"
         "relationship part (by Id) are merged, the same entry changed differently on\n"
         "both sides being a conflict; another XML part is merged over its tags and text\n"
         "as written, taking each side's bytes, when the changes do not overlap or touch\n"
         "and the result is well-formed; anything else is a conflict. A conflicting part\n"
         "keeps ours, and so does its relationship part (or, for a relationship part,\n"
         "the part it belongs to); a part the merged relationships name that one side\n"
         "removed is kept. So OURS stays a document that opens. Each conflicting part\n"
         "is named on standard error, one line each.\n"
         "\n"
         "OURS is written whole through a temporary file beside it, stored when it came\n"
         "stored (the form opcdir clean keeps in the repository), else deflated, in the\n"
         "entry order and times of opcdir clean and smudge. An empty BASE (no common\n"
         "version) has no parts.\n"
         "\n"
         "  .gitattributes:  *.docx merge=opcdir\n"
         "  git config merge.opcdir.name \"opcdir part-aware merge\"\n"
         "  git config merge.opcdir.driver \"opcdir merge %O %A %B %P\"\n"
         "\n"
         "Exit status: 0 when merged, 1 when parts conflict, 2 on trouble (a version\n"
         "that cannot be read, OURS not written: it is then as it was).\n",
         "", "git config merge.opcdir.driver \"opcdir merge %O %A %B %P\"", runMerge, 2},
    };
    return table;
}

const std::vector<OptionSpec>& optionTable() {
    // Filled and checked inside a lambda, so the check runs once, on first use. It goes through
    // findCommand to commandTable, so commandTable must not ask for the options while it is being
    // built.
    static const std::vector<OptionSpec> table = [] {
        // In the order of usage lines and help.
        std::vector<OptionSpec> t = {
            number("--wait", "SECONDS", {}, 0, 9999, "seconds",
                   "how long to wait for another program's commit in the same folder to finish "
                   "(default 60; 0: do not wait); a wait of more than a second is told on standard error",
                   [](Options& o, int n) { o.waitSeconds = static_cast<unsigned>(n); }),
            flag("--without-locks", {},
                 "where the file system refuses locks (some network file systems), go on without them; "
                 "only where no other program writes in that folder",
                 &Options::withoutLocks),
            flag("--json", {"ls"}, "print a JSON array of {\"name\", \"size\", \"contentTypes\"} objects",
                 &Options::json),
            text("--content-type", "TYPE", {"put"}, "a media type",
                 "the part's content type (an Override, unless the Default for its extension is TYPE already)",
                 [](Options& o, const std::string& type) {
                     // A null means the type can be used, anything else is the reason it cannot.
                     // Checking during the parse refuses a bad type before any command runs.
                     if (const char* why = whyNotMediaType(type))
                         throw UsageError("the content type \"" + type + "\" cannot be used: " + why);
                     o.contentType = type;
                 }),
            number("--level", "N", {"pack"}, 0, 9, "",
                   "compression level 0 (stored) to 9 (smallest); default 6, zip's",
                   [](Options& o, int n) { o.level = n; }),
            number("--jobs", "N", {"pack"}, 1, 256, "", "threads that compress; default one per core (at most 16)",
                   [](Options& o, int n) { o.jobs = static_cast<unsigned>(n); }),
            flag("--dry-run", {"recover"}, "change nothing; say what would be done (\"would remove ...\")",
                 &Options::dryRun),
            flag("--no-sync", {"put", "rm", "new", "unpack", "pack", "recover", "merge"},
                 "do not flush the changes to the disk (for scratch work)", &Options::noSync),
            flag("--strict", {"put", "pack"},
                 "write nothing when opcdir check finds a problem (put: when no content type covers the part)",
                 &Options::strict),
            flag("--deep", {"check"},
                 "also parse every XML part (well-formed, namespaces) and follow the indexes and ids that "
                 "cells, sheets and slides point with",
                 &Options::deep),
            flag("--stat", {"diff"},
                 "print each part that differs with the number of lines that differ (\"NAME | 3 (+2 -1)\", "
                 "\"binary\" for a part that is not XML), then a summary line",
                 &Options::stat),
            flag("--name-only", {"diff"}, "print only the name of each part that differs, one a line",
                 &Options::nameOnly),
            text("--ignore", "PATTERN", {"diff"}, "a pattern",
                 "leave out the parts named PATTERN or matching it as a glob in which * also matches \"/\" "
                 "(\"/docProps/*\"); may be given more than once",
                 [](Options& o, const std::string& pattern) {
                     // Reached with "--ignore=" or with an empty argument after --ignore.
                     if (pattern.empty()) throw UsageError("--ignore needs a pattern, not an empty one");
                     // Appended, so each --ignore adds a pattern; for the other options with a
                     // value the last one given counts.
                     o.ignore.push_back(pattern);
                 }),
            flag("--text", {"textconv"},
                 "print what a reader sees instead, the main part found through /_rels/.rels: for a document "
                 "each paragraph a line, table rows with cells separated by tabs, \"[picture: PART]\", then "
                 "each header, footer, footnotes and comments part after \"[header: PART]\" and the like; for "
                 "a workbook \"[sheet: NAME]\" and \"A1: VALUE\" for each cell that holds something; for a "
                 "presentation \"[slide N]\" and its paragraphs",
                 &Options::text),
        };
        // A misspelt command would leave its option silently unused.
        for (const OptionSpec& o : t)
            for (const std::string& command : o.commands)
                if (!findCommand(command)) throw std::logic_error(o.name + " names no command: " + command);
        // Reached only when the names were all found. A throw leaves the static uninitialised, so
        // the next call would build and check the table again.
        return t;
    }();
    return table;
}

Invocation parseCommandLine(int argc, char** argv) {
    Invocation call;
    // Starts after the program's name. The loop takes options of every command until an argument
    // is none of them, and that argument is then read as the command.
    int at = 1;
    for (; at < argc; ++at) {
        const OptionSpec* o = findOption(argv[at], nullptr);
        if (!o) break;
        // The index is passed by reference and moves over a separate value: in "opcdir --wait 5 ls
        // a.docx" it goes from 1 to 2 here and to 3 in the loop, where "ls" ends it.
        call.error = takeOption(*o, argv[at], at, argc, argv, call.options);
        if (!call.error.empty()) return call;
    }
    // Options alone, as in "opcdir --wait 5", end here too.
    if (at >= argc) {
        call.error = "no command given";
        return call;
    }
    const std::string first = argv[at];
    // The command is still null at this point, which helpText takes as the wish for the general
    // text; --help after a command returns with the command set.
    if (first == "--help" || first == "-h") {
        call.action = Invocation::Action::Help;
        return call;
    }
    if (first == "--version") {
        call.action = Invocation::Action::Version;
        return call;
    }
    if (first == "--complete") {
        call.action = Invocation::Action::Complete;
        // One command name at most may follow. For "opcdir --complete pack" at is 1 and argc 3: at
        // + 2 < 3 fails and at + 1 < 3 holds, so argv[2] is looked up. Without a name the command
        // stays null, and completionWords then gives the words that can come first.
        if (at + 2 < argc) {
            call.error = "too many arguments";
        } else if (at + 1 < argc) {
            call.command = findCommand(argv[at + 1]);
            if (!call.command) call.error = std::string("unknown command \"") + argv[at + 1] + "\"";
        }
        return call;
    }
    call.command = findCommand(first);
    if (!call.command) {
        // A lone "-" is called a command, anything longer that begins with "-" an option. An
        // option of one command, such as --level, also ends here when it stands before the
        // command.
        call.error = (first.size() > 1 && first[0] == '-' ? "unknown option \"" : "unknown command \"") + first + "\"";
        return call;
    }

    // After the command, options and arguments may be mixed in any order until "--" ends the
    // options.
    bool optionsEnded = false;
    for (int i = at + 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" stands for standard input or output, so it is an argument. An empty text
        // passes here as well and is refused at the end. After "--" even "-old.docx" is an
        // argument.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            call.args.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            // Returning at once skips the count below, so "opcdir pack --help" is not refused for
            // missing arguments.
            call.action = Invocation::Action::Help;
            return call;
        } else if (const OptionSpec* o = findOption(arg, call.command)) {
            // The index moves past a separate value, or the loop would take that value for an
            // argument as well.
            call.error = takeOption(*o, arg, i, argc, argv, call.options);
            if (!call.error.empty()) return call;
        } else {
            call.error = "unknown option \"" + arg + "\"";
            return call;
        }
    }
    const CommandSpec& command = *call.command;
    // The count can be judged only now that options and their values have been taken out. A
    // maxArgs of 0 sets no upper limit, so rm takes as many parts as it is given.
    if (call.args.size() < command.minArgs)
        call.error = "missing arguments";
    else if (command.maxArgs && call.args.size() > command.maxArgs)
        call.error = "too many arguments";
    // The test of the error keeps an earlier message, so a wrong count is told before an empty
    // argument.
    for (const std::string& arg : call.args)
        if (call.error.empty() && arg.empty()) call.error = "an argument is empty";
    return call;
}

std::string helpText(const CommandSpec* command) {
    if (command) {
        std::string out = std::string("Usage: opcdir ") + command->name;
        // With false the options of every command are left out; the general help explains those.
        const std::vector<const OptionSpec*> own = optionsOf(command, false);
        // For pack the line becomes "Usage: opcdir pack [--level N] [--jobs N] [--no-sync]
        // [--strict] PKG FILE".
        for (const OptionSpec* o : own) out += " [" + label(*o) + "]";
        // Testing the first character spares filter-process, which has no arguments, a trailing
        // space.
        if (*command->arguments) out += std::string(" ") + command->arguments;
        out += std::string("\n\n") + command->description;
        // The description ends in a line break already, so one more makes a blank line; the notes
        // and the example are set off in the same way.
        if (!own.empty()) out += "\n" + optionLines(own);
        if (*command->notes) out += std::string("\n") + command->notes;
        return out + "\nExample: " + command->example + "\n";
    }
    std::string out = "Usage: opcdir";
    // Without a command the second argument makes no difference: only the options of every command
    // are given.
    const std::vector<const OptionSpec*> every = optionsOf(nullptr, true);
    for (const OptionSpec* o : every) out += " [" + label(*o) + "]";
    out += " COMMAND [ARGUMENT...]\n       opcdir --help | --version\n\n";
    out += std::string(kIntro) + "\nCommands:\n";
    // The widest entry sets the column of the summaries. That is "merge BASE OURS THEIRS [PATH]"
    // with 29 characters, so they start after 2 + 29 + 2 = 33.
    std::size_t width = 0;
    for (const CommandSpec& c : commandTable())
        width = std::max(width, std::string(c.name).size() + 1 + std::string(c.arguments).size());
    for (const CommandSpec& c : commandTable()) {
        std::string line = std::string("  ") + c.name + " " + c.arguments;
        line.resize(2 + width + 2, ' ');
        out += line + c.summary + "\n";
    }
    // The list of writing commands comes from the option's own entry, so it follows optionTable by
    // itself. The entry is found by its name; if --no-sync were renamed only there, this paragraph
    // would drop out without an error.
    for (const OptionSpec& o : optionTable())
        if (o.name == "--no-sync")
            out += "\n" + wrapped("", 0, "The commands that write (" + joined(o.commands, ", ") + ") take --no-sync: " +
                                             kNoSyncTail);
    out += "\nEvery command takes these options, before or after its name:\n" + optionLines(every);
    return out + "\n" + kClosing;
}

std::string completionWords(const CommandSpec* command) {
    // Each line describes one word that can come next. --version is recognised only in place of a
    // command, so it is left out once there is one.
    std::string out = command ? "--help\n" : "--help\n--version\n";
    // The options of every command are wanted here too, since parseCommandLine accepts them after
    // the command as well as before.
    for (const OptionSpec* o : optionsOf(command, true)) {
        out += o->name;
        // A second word on the line shows that the option takes a value, and further words are the
        // values on offer: "--level N 0 1 2 3 4 5 6 7 8 9", but "--wait SECONDS" and plain
        // "--json".
        if (!o->value.empty()) out += " " + o->value + (o->offers.empty() ? "" : " " + joined(o->offers, " "));
        out += "\n";
    }
    // Only one command is read from a command line, so the names are listed only while none has
    // been given.
    if (!command)
        for (const CommandSpec& c : commandTable()) out += std::string(c.name) + "\n";
    return out;
}

}  // namespace opcdir
