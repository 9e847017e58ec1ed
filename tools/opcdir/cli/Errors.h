// How opcdir's commands fail: the exceptions main turns into a message and
// an exit status, and the forms that name what failed.
#pragma once

#include <opc/core/Exception.h>

#include <new>
#include <stdexcept>
#include <string>

namespace opcdir {

// A failed operation (exit status 1). subject is the package or archive
// concerned; part says which part or entry, as partLabel or entryLabel make
// it, and is empty when none is concerned.
class Failure : public std::runtime_error {
public:
    Failure(std::string subject, std::string part, const std::string& message)
        : std::runtime_error(message), m_subject(std::move(subject)), m_part(std::move(part)) {}
    const std::string& subject() const { return m_subject; }
    const std::string& part() const { return m_part; }

private:
    std::string m_subject;
    std::string m_part;
};

// The library found no package folder at the path (nothing, or no folder).
class PackageMissing : public Failure {
public:
    using Failure::Failure;
};

// A folder at the path that holds no [Content_Types].xml: no package.
class NotAPackageFolder : public Failure {
public:
    using Failure::Failure;
};

// What a folder without [Content_Types].xml is called.
constexpr const char* kNotAPackageFolder = "not a package folder (it has no [Content_Types].xml)";

// Another writer committed the package after it was opened: the library
// refused to open or commit a version that is no longer current. Opening it
// again and redoing the change may succeed.
class ChangedMeanwhile : public Failure {
public:
    using Failure::Failure;
};

// Standard output is a pipe nobody reads any more: the command ends
// quietly, as if by SIGPIPE.
class OutputClosed : public std::exception {
public:
    const char* what() const noexcept override { return "standard output closed"; }
};

// Wrong usage (exit status 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "part \"/a.xml\"" and "entry \"a.xml\"", for Failure.
std::string partLabel(const std::string& name);
std::string entryLabel(const std::string& name);

// The message of a library exception, with its error text when the message
// does not carry it already.
std::string describe(const opc::Exception& e);

// Whether the library refused because another writer committed the package
// since it was opened.
bool isStale(const opc::Exception& e);

// path as the library takes it (UTF-16); a Failure naming it where it is
// not valid UTF-8.
std::u16string widePath(const std::string& path);

// What a command that ran out of memory says, naming what it was at.
constexpr const char* kNotEnoughMemory = "not enough memory to go on";

// Runs fn; a library exception becomes a Failure naming subject and part
// (ChangedMeanwhile where isStale), running out of memory one saying so.
template <typename F>
auto guarded(const std::string& subject, const std::string& part, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const opc::Exception& e) {
        const std::string message = describe(e);
        // The library's message may name the part itself; once is enough.
        const std::string label = part.empty() ? part : partLabel(part);
        const std::string named = message.find(label) != std::string::npos ? std::string() : label;
        if (isStale(e)) throw ChangedMeanwhile(subject, named, message);
        throw Failure(subject, named, message);
    } catch (const std::bad_alloc&) {
        throw Failure(subject, part.empty() ? part : partLabel(part), kNotEnoughMemory);
    }
}

}  // namespace opcdir
