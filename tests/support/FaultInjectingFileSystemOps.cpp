#include "FaultInjectingFileSystemOps.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <new>
#include <streambuf>
#include <unistd.h>
#include <vector>

namespace opc {
namespace testing {
namespace {

std::string text(const std::u16string& s) {
    try {
        return toUtf8(s);
    } catch (const Exception&) {
        return "<invalid UTF-16>";
    }
}

// Passes bytes to another stream buffer until a limit, then fails like a
// full disk: the write reports fewer bytes and the stream turns bad. With a
// buffer, bytes wait in it and the failure shows only when it is drained, at
// a flush, as with a real file.
class LimitedBuf : public std::streambuf {
public:
    LimitedBuf(boost::shared_ptr<std::ostream> inner, std::int64_t limit, std::size_t buffer)
        : m_inner(std::move(inner)), m_left(limit), m_buffer(buffer) {
        if (buffer) setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
    }
    ~LimitedBuf() override {
        drain();  // like a file buffer: what is left goes out, errors unseen
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (!m_buffer.empty()) return std::streambuf::xsputn(s, n);
        return passOn(s, n);
    }
    int_type overflow(int_type c) override {
        if (!m_buffer.empty() && !drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char ch = traits_type::to_char_type(c);
        if (!m_buffer.empty()) {
            *pptr() = ch;
            pbump(1);
            return c;
        }
        return passOn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    int sync() override { return drain() && m_inner->flush() ? 0 : -1; }

private:
    std::streamsize passOn(const char* s, std::streamsize n) {
        const std::streamsize allowed = std::min<std::streamsize>(n, m_left);
        m_inner->write(s, allowed);
        m_left -= allowed;
        return allowed;
    }
    bool drain() {
        if (m_buffer.empty()) return true;
        const std::streamsize n = pptr() - pbase();
        const bool whole = passOn(pbase(), n) == n;
        setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
        return whole;
    }

    boost::shared_ptr<std::ostream> m_inner;
    std::int64_t m_left;
    std::vector<char> m_buffer;
};

class LimitedStream : public std::ostream {
public:
    LimitedStream(boost::shared_ptr<std::ostream> inner, std::int64_t limit, std::size_t buffer)
        : std::ostream(nullptr), m_buf(std::move(inner), limit, buffer) {
        rdbuf(&m_buf);
    }

private:
    LimitedBuf m_buf;
};

}  // namespace

std::size_t FaultInjectingFileSystemOps::count(const std::string& member) const {
    return static_cast<std::size_t>(
        std::count_if(m_calls.begin(), m_calls.end(), [&](const Call& c) { return c.member == member; }));
}

boost::system::error_code FaultInjectingFileSystemOps::enter(const char* member, std::vector<std::string> args) {
    if (!m_recording) return {};
    m_calls.push_back({member, std::move(args), ++m_index});
    for (ActiveFault& f : m_faults) {
        if (!f.fault.member.empty() && f.fault.member != member) continue;
        ++f.seen;
        if (f.seen < f.fault.nth || f.hit >= f.fault.times) continue;
        ++f.hit;
        ++m_hits;
        switch (f.fault.action) {
        case FaultAction::Exit:
            ::_exit(f.fault.exitCode);
        case FaultAction::ThrowBadAlloc:
            throw std::bad_alloc();
        case FaultAction::Fail:
            return f.fault.code;
        }
    }
    return {};
}

void FaultInjectingFileSystemOps::enterOrThrow(const char* member, std::vector<std::string> args) {
    const std::string first = args.empty() ? std::string() : args.front();
    if (boost::system::error_code ec = enter(member, std::move(args)))
        throw Exception(std::string("Injected failure of ") + member + " " + first + ": " + ec.message(), ec);
}

std::u16string FaultInjectingFileSystemOps::normalizePath(const std::u16string& p) {
    enterOrThrow(op::normalizePath, {text(p)});
    return ForwardingFileSystemOps::normalizePath(p);
}

std::u16string FaultInjectingFileSystemOps::appendPath(const std::u16string& root, const std::u16string& rel) {
    enterOrThrow(op::appendPath, {text(root), text(rel)});
    return ForwardingFileSystemOps::appendPath(root, rel);
}

std::u16string FaultInjectingFileSystemOps::getParentPath(const std::u16string& p) {
    enterOrThrow(op::getParentPath, {text(p)});
    return ForwardingFileSystemOps::getParentPath(p);
}

std::u16string FaultInjectingFileSystemOps::getTempName(const std::u16string& folder) {
    enterOrThrow(op::getTempName, {text(folder)});
    return ForwardingFileSystemOps::getTempName(folder);
}

bool FaultInjectingFileSystemOps::exists(const std::u16string& p) {
    enterOrThrow(op::exists, {text(p)});
    return ForwardingFileSystemOps::exists(p);
}

bool FaultInjectingFileSystemOps::isFolder(const std::u16string& p) {
    enterOrThrow(op::isFolder, {text(p)});
    return ForwardingFileSystemOps::isFolder(p);
}

void FaultInjectingFileSystemOps::getFiles(const std::u16string& root, std::vector<std::u16string>& out,
                                           bool recursive) {
    enterOrThrow(op::getFiles, {text(root), recursive ? "true" : "false"});
    ForwardingFileSystemOps::getFiles(root, out, recursive);
}

void FaultInjectingFileSystemOps::createFolders(const std::u16string& p) {
    enterOrThrow(op::createFolders, {text(p)});
    ForwardingFileSystemOps::createFolders(p);
}

void FaultInjectingFileSystemOps::createFolders(const std::u16string& p, boost::system::error_code& ec) {
    if ((ec = enter(op::createFoldersEc, {text(p)}))) return;
    ForwardingFileSystemOps::createFolders(p, ec);
}

void FaultInjectingFileSystemOps::createPrivateFolder(const std::u16string& p, boost::system::error_code& ec) {
    if ((ec = enter(op::createPrivateFolder, {text(p)}))) return;
    ForwardingFileSystemOps::createPrivateFolder(p, ec);
}

void FaultInjectingFileSystemOps::adoptFolderPermissions(const std::u16string& folder,
                                                         const std::u16string& model) {
    enterOrThrow(op::adoptFolderPermissions, {text(folder), text(model)});
    ForwardingFileSystemOps::adoptFolderPermissions(folder, model);
}

bool FaultInjectingFileSystemOps::copy(const std::u16string& from, const std::u16string& to, ExistsMode mode) {
    enterOrThrow(op::copy, {text(from), text(to), std::to_string(static_cast<int>(mode))});
    return ForwardingFileSystemOps::copy(from, to, mode);
}

void FaultInjectingFileSystemOps::rename(const std::u16string& from, const std::u16string& to) {
    enterOrThrow(op::rename, {text(from), text(to)});
    ForwardingFileSystemOps::rename(from, to);
}

void FaultInjectingFileSystemOps::removeAll(const std::u16string& p) {
    enterOrThrow(op::removeAll, {text(p)});
    ForwardingFileSystemOps::removeAll(p);
}

void FaultInjectingFileSystemOps::removeAll(const std::u16string& p, boost::system::error_code& ec) {
    if ((ec = enter(op::removeAllEc, {text(p)}))) return;
    ForwardingFileSystemOps::removeAll(p, ec);
}

boost::shared_ptr<std::istream> FaultInjectingFileSystemOps::createInputStream(const std::u16string& p, int mode,
                                                                                boost::system::error_code& ec) {
    if ((ec = enter(op::createInputStream, {text(p), std::to_string(mode)}))) return {};
    return ForwardingFileSystemOps::createInputStream(p, mode, ec);
}

boost::shared_ptr<std::ostream> FaultInjectingFileSystemOps::createOutputStream(const std::u16string& p, int mode,
                                                                                 boost::system::error_code& ec) {
    if ((ec = enter(op::createOutputStream, {text(p), std::to_string(mode)}))) return {};
    boost::shared_ptr<std::ostream> s = ForwardingFileSystemOps::createOutputStream(p, mode, ec);
    if (s && m_outputLimit >= 0) return boost::make_shared<LimitedStream>(s, m_outputLimit, m_outputBuffer);
    return s;
}

void FaultInjectingFileSystemOps::exchange(const std::u16string& a, const std::u16string& b) {
    enterOrThrow(op::exchange, {text(a), text(b)});
    ForwardingFileSystemOps::exchange(a, b);
}

void FaultInjectingFileSystemOps::syncFile(const std::u16string& p) {
    enterOrThrow(op::syncFile, {text(p)});
    ForwardingFileSystemOps::syncFile(p);
}

void FaultInjectingFileSystemOps::syncFolder(const std::u16string& p) {
    enterOrThrow(op::syncFolder, {text(p)});
    ForwardingFileSystemOps::syncFolder(p);
}

void FaultInjectingFileSystemOps::getEntries(const std::u16string& folder, std::vector<std::u16string>& out) {
    enterOrThrow(op::getEntries, {text(folder)});
    ForwardingFileSystemOps::getEntries(folder, out);
}

std::unique_ptr<FileSystemOps::FolderHandle> FaultInjectingFileSystemOps::openFolder(const std::u16string& p,
                                                                                    LockMode lock,
                                                                                    std::chrono::milliseconds wait) {
    enterOrThrow(op::openFolder, {text(p), std::to_string(static_cast<int>(lock))});
    return ForwardingFileSystemOps::openFolder(p, lock, wait);
}

void FaultInjectingFileSystemOps::createFile(const std::u16string& p, boost::system::error_code& ec) {
    if ((ec = enter(op::createFile, {text(p)}))) return;
    ForwardingFileSystemOps::createFile(p, ec);
}

void FaultInjectingFileSystemOps::createFolder(const std::u16string& p, boost::system::error_code& ec) {
    if ((ec = enter(op::createFolder, {text(p)}))) return;
    ForwardingFileSystemOps::createFolder(p, ec);
}

std::u16string FaultInjectingFileSystemOps::resolvePath(const std::u16string& p) {
    enterOrThrow(op::resolvePath, {text(p)});
    return ForwardingFileSystemOps::resolvePath(p);
}

}  // namespace testing
}  // namespace opc
