// opcdir: the command line over a folder package.
#include "ContentTypes.h"
#include "PartNames.h"
#include "Commands.h"
#include "Errors.h"
#include "Options.h"
#include "Signals.h"
#include "TextView.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#ifndef OPCDIR_VERSION
// A build can define OPCDIR_VERSION itself and this fallback then stays out of the way. The value
// has to be a string literal, since run hands it straight to printf for %s.
#define OPCDIR_VERSION "unknown"
#endif

namespace {

using opcdir::UsageError;

// Printed whole by run for --help or -h given in place of a command. The list of commands here is
// plain text, not derived from the table in commands(), so a command added, renamed or given other
// arguments has to be changed in both places.
const char kToolHelp[] =
    "Usage: opcdir [--wait SECONDS] COMMAND [ARGUMENT...]\n"
    "       opcdir --help | --version\n"
    "\n"
    "Works on an OPC package (the container behind .docx, .xlsx, .pptx) kept as a\n"
    "folder tree: the part /word/document.xml is the file word/document.xml in the\n"
    "package folder PKG. Every change is committed whole or not at all. ls and cat\n"
    "also read a ZIP-based package FILE directly.\n"
    "\n"
    "Commands:\n"
    "  ls [--json] PKG|FILE  list every part with its size in bytes\n"
    "  cat PKG|FILE PART     write a part's bytes to standard output\n"
    "  put PKG PART [FILE]   make FILE (default: standard input) the part's content\n"
    "  rm PKG PART...        delete parts, all in one commit\n"
    "  new PKG               make a new package with a minimal [Content_Types].xml\n"
    "  unpack FILE PKG       turn a ZIP-based package into a new package folder\n"
    "  pack PKG FILE         turn a package folder into a ZIP-based package\n"
    "  diff A B              show what changed between two packages\n"
    "  check PKG|FILE        report what is wrong with a package\n"
    "  textconv PKG|FILE     print a package as text, for git diff\n"
    "  recover PKG|PARENT    tidy the temporary folders a crash left\n"
    "\n"
    "The commands that write (put, rm, new, unpack, pack, recover) take --no-sync:\n"
    "what they write is not flushed to the disk: faster, but a power cut soon after\n"
    "may lose or damage it. For scratch work only.\n"
    "\n"
    "Every command takes --wait SECONDS, before or after its name: how long to wait\n"
    "for another program's commit in the same folder to finish (default 60; 0: do\n"
    "not wait). A wait of more than a second is told on standard error.\n"
    "\n"
    "Run 'opcdir COMMAND --help' for the details of one command.\n"
    "Exit status: 0 on success, 1 when the operation failed, 2 on wrong usage;\n"
    "diff and check: 0 same or clean, 1 different or problems found, 2 trouble.\n"
    "SIGINT, SIGTERM and SIGHUP discard what a command had begun and end opcdir by\n"
    "that signal (status 128 + its number in a shell); cat and ls end quietly by\n"
    "SIGPIPE when nobody reads their output any more.\n";

// One row of the table in commands(). run checks the number of arguments against minArgs and
// maxArgs before it calls the handler, which is why a handler such as the textconv one can take
// a.at(0) without a check of its own. The rows are filled by position, so the order of the fields
// matters, and a row that leaves out the last one gets its default.
struct Command {
    // Only plain arguments count, not options or their values. The row for rm is {2, 0}: a package
    // and at least one part, then as many more parts as are given.
    std::size_t minArgs;
    std::size_t maxArgs;  // 0: no limit
    const char* help;
    std::function<int(const std::vector<std::string>&, bool json)> run;
    // run returns this when the handler throws anything it catches other than UsageError, which
    // gives 2 for every command, and no signal ends the program. diff and check set it to 2
    // because their 1 already means that differences or problems were found.
    int failureStatus = 1;  // when the command cannot do its work
};

// Built on the first call and kept until the program ends, so run may hold a reference into it. A
// handler is given the plain arguments and the json flag, which only ls passes on; the other
// options travel through the shared opcdir::options(), which run fills before it calls the
// handler.
const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"ls",
         {1, 1,
          "Usage: opcdir ls [--json] PKG|FILE\n"
          "\n"
          "Lists every part of the package folder PKG, or of the ZIP-based package FILE\n"
          "(.docx, .xlsx, .pptx, ...), with its size in bytes, in name order, the\n"
          "content-types part /[Content_Types].xml first and marked \"(content types)\".\n"
          "A complete run of interleaved pieces /a.xml/[0].piece ... /a.xml/[n].last.piece\n"
          "is listed as the one part /a.xml with the pieces' summed size.\n"
          "\n"
          "  --json   print a JSON array of {\"name\", \"size\", \"contentTypes\"} objects\n"
          "\n"
          "Example: opcdir ls report.docx\n",
          [](const std::vector<std::string>& a, bool json) { return opcdir::runLs(a, json); }}},
        {"cat",
         {2, 2,
          "Usage: opcdir cat PKG|FILE PART\n"
          "\n"
          "Writes the bytes of the part PART of the package folder PKG, or of the\n"
          "ZIP-based package FILE, to standard output. Part names begin with \"/\". An\n"
          "interleaved part is its pieces' bytes in order. An archive entry whose CRC\n"
          "or size does not match fails once its end is read (status 1).\n"
          "\n"
          "Example: opcdir cat report.docx /word/document.xml > document.xml\n",
          [](const std::vector<std::string>& a, bool) { return opcdir::runCat(a); }}},
        {"put",
         {2, 3,
          "Usage: opcdir put [--content-type TYPE] [--no-sync] PKG PART [FILE]\n"
          "\n"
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
          "and a part left uncovered in one line beginning \"no content type covers\".\n"
          "\n"
          "  --content-type TYPE   the part's content type (an Override, unless the\n"
          "                        Default for its extension is TYPE already)\n"
          "  --no-sync             do not flush the commit to the disk (for scratch work)\n"
          "\n"
          "Example: opcdir put report /word/document.xml document.xml\n",
          [](const std::vector<std::string>& a, bool) { return opcdir::runPut(a); }}},
        {"rm",
         {2, 0,
          "Usage: opcdir rm [--no-sync] PKG PART...\n"
          "\n"
          "Deletes the parts PART... of the package PKG in one commit. If any of them is\n"
          "not a part of PKG, nothing is deleted. /[Content_Types].xml cannot be deleted.\n"
          "\n"
          "  --no-sync   do not flush the commit to the disk (for scratch work)\n"
          "\n"
          "Example: opcdir rm report /docProps/thumbnail.jpeg /customXml/item1.xml\n",
          [](const std::vector<std::string>& a, bool) { return opcdir::runRm(a); }}},
        {"new",
         {1, 1,
          "Usage: opcdir new [--no-sync] PKG\n"
          "\n"
          "Makes a new package folder PKG holding only a minimal /[Content_Types].xml,\n"
          "with defaults for the extensions rels and xml. Nothing may exist at PKG yet,\n"
          "and the folder it is to be in must exist.\n"
          "\n"
          "  --no-sync   do not flush the new package to the disk (for scratch work)\n"
          "\n"
          "Example: opcdir new sample\n",
          [](const std::vector<std::string>& a, bool) { return opcdir::runNew(a); }}},
        {"unpack",
         {2, 2,
          "Usage: opcdir unpack [--no-sync] FILE PKG\n"
          "\n"
          "Turns the ZIP-based package FILE (.docx, .xlsx, .pptx or any OPC archive)\n"
          "into a new package folder PKG, which appears whole or not at all. Nothing may\n"
          "exist at PKG yet, and the folder it is to be in must exist. The item a/b.xml\n"
          "becomes the part /a/b.xml, its name kept exactly (percent escapes included),\n"
          "read as UTF-8, or as CP437 where the entry is not flagged UTF-8. Entries\n"
          "named like [trash]... are skipped. An archive with a name that could leave\n"
          "the folder (absolute, \"..\", \".\" or empty segments, backslash), a name given\n"
          "twice, or no [Content_Types].xml is refused before anything is written.\n"
          "libzip reads a NUL in a name as a space. Local headers need not repeat the\n"
          "central directory's times; every entry's CRC and size are checked as it is\n"
          "read, and a mismatch leaves nothing.\n"
          "\n"
          "  --no-sync   do not flush the new package to the disk (for scratch work)\n"
          "\n"
          "Example: opcdir unpack report.docx report\n",
          [](const std::vector<std::string>& a, bool) { return opcdir::runUnpack(a); }}},
        {"pack",
         {2, 2,
          "Usage: opcdir pack [--level N] [--jobs N] [--no-sync] [--strict] PKG FILE\n"
          "\n"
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
          "replaced whole or left as it was. FILE may not be inside PKG.\n"
          "\n"
          "  --level N   compression level 0 (stored) to 9 (smallest); default 6, zip's\n"
          "  --jobs N    threads that compress; default one per core (at most 16)\n"
          "  --no-sync   do not flush the archive to the disk before it is renamed\n"
          "  --strict    write nothing when opcdir check finds a problem\n"
          "\n"
          "Each problem opcdir check would report (a part without a content type, a\n"
          "stray file such as an editor backup, ...) is a warning on standard error;\n"
          "with --strict it is fatal.\n"
          "\n"
          "Example: opcdir pack report report.docx\n",
          [](const std::vector<std::string>& a, bool) { return opcdir::runPack(a); }}},
        {"diff",
         {2, 2,
          "Usage: opcdir diff [--stat | --name-only] [--ignore PATTERN]... A B\n"
          "\n"
          "Compares the packages A and B, each a package folder or a ZIP-based file, part\n"
          "by part (the content-types part first, then in name order), and prints one\n"
          "block for each part that differs:\n"
          "  added NAME (SIZE bytes, sha256 HASH)\n"
          "  removed NAME (SIZE bytes, sha256 HASH)\n"
          "  changed NAME, then for an XML part (.xml, .rels or an XML content type) a\n"
          "    unified diff of both sides pretty-printed (for display only: nothing is\n"
          "    rewritten), or \"(layout only: ...)\" when they pretty-print the same;\n"
          "    for any other part \"(binary)\" and the size and SHA-256 of each side.\n"
          "XML that is not well-formed is compared as stored.\n"
          "\n"
          "  --name-only        print only the name of each part that differs, one a line\n"
          "  --stat             print each such part with the number of lines that differ\n"
          "                     (\"NAME | 3 (+2 -1)\", \"binary\" for a part that is not\n"
          "                     XML), then a summary line\n"
          "  --ignore PATTERN   leave out the parts named PATTERN or matching it as a glob\n"
          "                     in which * also matches \"/\" (\"/docProps/*\"); repeatable\n"
          "\n"
          "Exit status: 0 when the packages hold the same parts with the same bytes, 1\n"
          "when they differ, 2 on trouble (a package that cannot be read). Ignored\n"
          "parts count for neither.\n"
          "\n"
          "Example: opcdir diff old.docx new.docx\n",
          [](const std::vector<std::string>& a, bool) { return opcdir::runDiff(a); }, 2}},
        {"check",
         {1, 1,
          "Usage: opcdir check PKG|FILE\n"
          "\n"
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
          "    several last pieces, or misnamed.\n"
          "\n"
          "Exit status: 0 when clean, 1 when problems were found, 2 on trouble.\n"
          "\n"
          "Example: opcdir check report.docx\n",
          [](const std::vector<std::string>& a, bool) { return opcdir::runCheck(a); }, 2}},
        {"textconv",
         {1, 1,
          "Usage: opcdir textconv [--text] PKG|FILE\n"
          "\n"
          "Prints the package as stable text, for git's diff driver: for each part, the\n"
          "content-types part first and then in name order, a line \"== NAME\" followed\n"
          "by its XML pretty-printed, or, for a part that is not XML, the one line\n"
          "\"== NAME: binary, SIZE bytes, sha256 HASH\". With\n"
          "  .gitattributes:  *.docx diff=opcdir\n"
          "  git config diff.opcdir.textconv \"opcdir textconv\"\n"
          "git diff shows the changes inside .docx files.\n"
          "\n"
          "  --text   print what a reader sees instead, the main part found through\n"
          "           /_rels/.rels: for a document each paragraph a line, table rows\n"
          "           with cells separated by tabs, \"[picture: PART]\", then each header,\n"
          "           footer, footnotes and comments part after \"[header: PART]\" and\n"
          "           the like; for a workbook \"[sheet: NAME]\" and \"A1: VALUE\" for each\n"
          "           cell that holds something; for a presentation \"[slide N]\" and its\n"
          "           paragraphs\n"
          "\n"
          "Example: opcdir textconv --text report.docx | less\n",
          [](const std::vector<std::string>& a, bool) {
              // The option is looked up when the handler runs, after the whole command line was
              // read, so --text works before or after the package name.
              return opcdir::options().text ? opcdir::runTextView(a.at(0)) : opcdir::runTextconv(a);
          }}},
        {"recover",
         {1, 1,
          "Usage: opcdir recover [--dry-run] [--no-sync] PKG|PARENT\n"
          "\n"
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
          "missing one; PARENT a folder that holds packages, all of which are recovered.\n"
          "\n"
          "  --dry-run   change nothing; say what would be done (\"would remove ...\")\n"
          "  --no-sync   do not flush the changes to the disk\n"
          "\n"
          "Example: opcdir recover --dry-run documents\n",
          [](const std::vector<std::string>& a, bool) { return opcdir::runRecover(a); }}},
    };
    return table;
}

// Joins the parts that are not empty with colons, as in "opcdir: cat: report.docx: /a.xml:
// MESSAGE". With an empty command, subject and part, only "opcdir: MESSAGE" is left.
void printError(const std::string& command, const std::string& subject, const std::string& part,
                const std::string& message) {
    std::string line = "opcdir: " + (command.empty() ? "" : command + ": ");
    if (!subject.empty()) line += subject + ": ";
    if (!part.empty()) line += part + ": ";
    line += message;
    // The line is put together first so that names and messages from outside go through printable
    // along with the rest. It is printed through "%s", so a percent sign in a file name is not
    // taken for a format.
    std::fprintf(stderr, "%s\n", opcdir::printable(line).c_str());
}

// Returns the status as well as printing, so that a caller can write "return usageError(...)". For
// rm with too few arguments the line is "opcdir: rm: missing arguments (see 'opcdir rm --help')";
// an empty command, used before one is known, points to the general help instead.
int usageError(const std::string& command, const std::string& message) {
    const std::string hint = command.empty() ? "opcdir --help" : "opcdir " + command + " --help";
    printError(command, "", "", message + " (see '" + hint + "')");
    return 2;
}

// The commands that write and so take --no-sync.
bool writes(const std::string& command) {
    // run accepts --no-sync only for these names; for any other command the option falls through
    // to the "unknown option" error. A new command that writes has to be added here as well as to
    // the table.
    return command == "put" || command == "rm" || command == "new" || command == "unpack" || command == "pack" ||
           command == "recover";
}

// A decimal number of up to four digits, or -1.
int smallNumber(const std::string& text) {
    // The limit on the length keeps the result at 9999 or less, so the sum below cannot overflow.
    // Leading zeros count towards it: "0060" gives 60, while "00060" is refused.
    if (text.empty() || text.size() > 4) return -1;
    int n = 0;
    for (const char c : text) {
        // A sign is refused here like any other character that is not a digit, so no valid input
        // gives a negative number and -1 is free to mean failure.
        if (c < '0' || c > '9') return -1;
        // For "42" n goes from 0 to 4 and then to 4 * 10 + 2 = 42.
        n = n * 10 + (c - '0');
    }
    return n;
}

bool isWaitOption(const std::string& arg) {
    // The "=" is part of the prefix compared, so "--waiting" does not match. An argument shorter
    // than seven characters simply compares unequal, and the plain form is caught by the first
    // test.
    return arg == "--wait" || arg.compare(0, 7, "--wait=") == 0;
}

// Takes --wait SECONDS or --wait=SECONDS at argv[i], moving i past its
// value; 0 when it was good, else the status of wrong usage.
int takeWait(const std::string& command, int& i, int argc, char** argv) {
    // The caller must have checked argv[i] with isWaitOption: the arithmetic on lengths below
    // relies on there being just the two spellings.
    const std::string arg = argv[i];
    std::string value;
    // "--wait" has 6 characters, so anything longer has the "=" at index 6 and its value from
    // index 7. A bare "--wait=" gives an empty value, which smallNumber refuses.
    if (arg.size() > 6) {
        value = arg.substr(7);
    } else if (i + 1 < argc) {
        // i is the caller's own index: it is left on the value, and the caller's loop then steps
        // past it. The next word is taken whatever it looks like, so in "--wait ls" the command
        // name is consumed and refused as a number.
        value = argv[++i];
    } else {
        return usageError(command, "--wait needs a number of seconds");
    }
    const int seconds = smallNumber(value);
    if (seconds < 0) return usageError(command, "--wait takes 0 to 9999 seconds, not \"" + value + "\"");
    // Both places that accept the option write to this one setting, so the last --wait on the line
    // wins, even when one stands before the command and another after it.
    opcdir::options().waitSeconds = static_cast<unsigned>(seconds);
    return 0;
}

// Reads the command line from left to right, checks it, then calls the command's handler and turns
// its result or exception into the exit status. The mistakes found while reading return before the
// handler is called, so at that point no package has been touched.
int run(int argc, char** argv) {
    int at = 1;
    // Only --wait may stand before the command together with it. In "opcdir --wait 5 ls x" at
    // starts at 1, takeWait moves it to 2, the loop to 3, and argv[3] is the command. Any other
    // word ends the loop and is looked at below.
    for (; at < argc && isWaitOption(argv[at]); ++at)
        if (const int status = takeWait("", at, argc, argv)) return status;
    if (at >= argc) return usageError("", "no command given");
    const std::string first = argv[at];
    if (first == "--help" || first == "-h") {
        std::fputs(kToolHelp, stdout);
        return 0;
    }
    if (first == "--version") {
        std::printf("opcdir %s\n", OPCDIR_VERSION);
        return 0;
    }
    // The name has to match exactly: abbreviations and other letter case are not accepted.
    const auto found = commands().find(first);
    if (found == commands().end()) {
        // A lone "-" is reported as an unknown command, since there is no option name after the
        // dash.
        return usageError("", (first.size() > 1 && first[0] == '-' ? "unknown option \"" : "unknown command \"") +
                                  first + "\"");
    }
    const Command& command = found->second;

    std::vector<std::string> args;
    bool json = false;
    // Set by "--", after which every word is a plain argument. That is how a path beginning with a
    // dash can be given, as in "opcdir ls -- -odd".
    bool optionsEnded = false;
    // Options and plain arguments may be mixed in any order. An option is accepted only together
    // with the command it belongs to; with another command it matches none of the branches and
    // ends in the "unknown option" error at the bottom.
    for (int i = at + 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The test on the size lets "-" through as an argument, which put needs for standard
        // input. An empty word also lands in args and is refused after the loop.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            args.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            // Help is given before the arguments are counted, so "opcdir put --help" works with
            // nothing else on the line. Words after it are not looked at, but a mistake before it
            // has already been reported.
            std::fputs(command.help, stdout);
            return 0;
        } else if (isWaitOption(arg)) {
            if (const int status = takeWait(first, i, argc, argv)) return status;
        } else if (arg == "--json" && first == "ls") {
            json = true;
        } else if (first == "put" && (arg == "--content-type" || arg.compare(0, 15, "--content-type=") == 0)) {
            std::string value;
            // "--content-type" has 14 characters, so a longer match has its "=" at index 14 and
            // the value from index 15. takeWait and the options below split their values in the
            // same way, each with its own length.
            if (arg.size() > 14) {
                value = arg.substr(15);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return usageError(first, "--content-type needs a media type");
            }
            // A null result means that the type can be used; otherwise it is the reason to show.
            // The check is made here, so a type that cannot be used stops put before it begins.
            // When the option is repeated, the last value is the one kept.
            if (const char* why = opcdir::whyNotMediaType(value))
                return usageError(first, "the content type \"" + value + "\" cannot be used: " + why);
            opcdir::options().contentType = value;
        } else if (first == "diff" && (arg == "--stat" || arg == "--name-only")) {
            (arg == "--stat" ? opcdir::options().stat : opcdir::options().nameOnly) = true;
        } else if (first == "diff" && (arg == "--ignore" || arg.compare(0, 9, "--ignore=") == 0)) {
            std::string value;
            if (arg.size() > 8) {
                value = arg.substr(9);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return usageError(first, "--ignore needs a pattern");
            }
            // Both "--ignore=" and a separate empty word arrive here as an empty value.
            if (value.empty()) return usageError(first, "--ignore needs a pattern, not an empty one");
            // Patterns add up when the option is repeated, unlike the options with a single value,
            // where the last one replaces those before it.
            opcdir::options().ignore.push_back(value);
        } else if (arg == "--text" && first == "textconv") {
            opcdir::options().text = true;
        } else if (arg == "--dry-run" && first == "recover") {
            opcdir::options().dryRun = true;
        } else if (arg == "--strict" && first == "pack") {
            opcdir::options().strict = true;
        } else if (arg == "--no-sync" && writes(first)) {
            opcdir::options().noSync = true;
        } else if (first == "pack" && (arg == "--level" || arg.compare(0, 8, "--level=") == 0 || arg == "--jobs" ||
                                       arg.compare(0, 7, "--jobs=") == 0)) {
            // The condition above lets in only the spellings of --level and --jobs, so comparing
            // the first seven characters is enough to tell them apart: "--jobs=8" begins with
            // "--jobs=", not "--level".
            const bool isLevel = arg.compare(0, 7, "--level") == 0;
            const std::string name = isLevel ? "--level" : "--jobs";
            std::string value;
            // The length of the name decides where the value starts: for "--jobs=8" the name has 6
            // characters, the word has 8, and substr(7) gives "8".
            if (arg.size() > name.size()) {
                value = arg.substr(name.size() + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return usageError(first, name + " needs a number");
            }
            const int number = smallNumber(value);
            // The conditional takes in the whole of each "or", so each option is held to its own
            // range. The -1 that smallNumber gives for text that is no number lies below both
            // ranges and is refused by the same test. 0 is a level, but not a number of threads.
            if (isLevel ? number < 0 || number > 9 : number < 1 || number > 256)
                return usageError(first, name + (isLevel ? " takes 0 to 9" : " takes 1 to 256") + ", not \"" + value + "\"");
            if (isLevel)
                opcdir::options().level = number;
            else
                opcdir::options().jobs = static_cast<unsigned>(number);
        } else {
            return usageError(first, "unknown option \"" + arg + "\"");
        }
    }
    // These checks come after the loop because options may follow the arguments, so the count is
    // known only at the end of the line.
    if (args.size() < command.minArgs) return usageError(first, "missing arguments");
    if (command.maxArgs && args.size() > command.maxArgs) return usageError(first, "too many arguments");
    // A quoted shell variable that is not set arrives as an empty word. It is stopped here, so a
    // handler is not given an empty path or part name.
    for (const std::string& arg : args)
        if (arg.empty()) return usageError(first, "an argument is empty");

    // The value that stands when the handler throws. Only a normal return or a UsageError replaces
    // it, so the other handlers below need only print their message.
    int status = command.failureStatus;
    try {
        // The catch clauses are tried from top to bottom, so the one for std::exception, the most
        // general, has to stay last. Interrupted has an empty body on purpose: nothing is printed,
        // and the check for a pending signal below the try block ends the program.
        status = command.run(args, json);
    } catch (const opcdir::Interrupted&) {
    } catch (const opcdir::OutputClosed&) {
        // Like cat(1) at the end of `| head`: no message, ended by SIGPIPE.
        std::fflush(stdout);  // fails again; the buffer must not be written at exit
        // A shell shows this end as status 141, which is 128 + 13, the number of SIGPIPE.
        opcdir::dieBySignal(SIGPIPE);
    } catch (const UsageError& e) {
        // A handler can still find wrong usage that the checks above cannot see. Reported this
        // way, it gets the same hint and the same status 2 as a mistake found here.
        status = usageError(first, e.what());
    } catch (const opcdir::Failure& f) {
        // The message is held back when a signal is pending, since the program is about to end by
        // that signal and the failure may only be a result of it. A Failure names its own subject
        // and part; the two clauses below have none and name the first argument instead.
        if (!opcdir::pendingSignal()) printError(first, f.subject(), f.part(), f.what());
    } catch (const opc::Exception& e) {
        // args.at(0) is there to take because every row of the table asks for at least one
        // argument. A command with a minArgs of 0 would make this throw from inside the handler.
        if (!opcdir::pendingSignal()) printError(first, args.at(0), "", opcdir::describe(e));
    } catch (const std::exception& e) {
        if (!opcdir::pendingSignal()) printError(first, args.at(0), "", e.what());
    }
    // Whatever the command had begun is discarded by now; a commit that had
    // started when the signal came was let finish.
    if (const int signo = opcdir::pendingSignal()) opcdir::dieBySignal(signo);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Done before the command line is read, because run relies on pendingSignal both to hold back
    // messages and to choose how the program ends. A signal that came before this call would have
    // its default effect.
    opcdir::installSignalHandlers();
    return run(argc, argv);
}
