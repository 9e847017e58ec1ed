/*
 * Holds one part's name, open mode and streams, and leaves the opening of files to the package
 * that made it. A stream is requested from the package at first use, then kept and handed out
 * again until closeStreams destroys it. Closing carries the outcome of the write, failure or
 * flush, from the output stream into the part, so it can still be asked for once the stream is
 * gone. The package must outlive the part, since paths and streams are obtained through it.
 */
#include "FileSystemPart.h"

#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "OpenModes.h"

#include <opc/core/Names.h>

#include <cstring>
#include <stdexcept>

namespace opc {
namespace fspackage {

FileSystemPart::Name::Name(const std::u16string& name, std::pmr::memory_resource* memory)
    : m_memory(memory),
      m_chars(static_cast<char16_t*>(memory->allocate(name.size() * sizeof(char16_t), alignof(char16_t)))),
      m_size(static_cast<std::uint32_t>(name.size())) {
    if (!name.empty()) std::memcpy(m_chars, name.data(), name.size() * sizeof(char16_t));
}

FileSystemPart::Name::~Name() {
    m_memory->deallocate(m_chars, m_size * sizeof(char16_t), alignof(char16_t));
}

FileSystemPart::FileSystemPart(FileSystemPhysicalPackage* package, const std::u16string& name,
                               const std::u16string& contentType, const interfaces::OpenMode& mode,
                               FileCheck check, std::pmr::memory_resource* nameMemory)
    : m_package(package),
      m_name(name, nameMemory),
      m_mode(mode),
      m_unchanged(true) {
    // The name is already built here, so a throw still gives its memory back. Later code relies on
    // this check, because relativePath cuts off the first character.
    if (nameView().empty()) throw std::out_of_range("A part name cannot be empty");
    if (!contentType.empty()) rare().contentType = contentType;
    const int m = m_mode;
    if (check == FileCheck::KnownToPackage) return;
    if (readsPackageFolder(m)) {
        if (!m_package->getFSImpl().exists(getPackagePath()))
            throw Exception("Cannot read. File does not exist.");
    } else if (m == interfaces::Write) {
        if (m_package->getFSImpl().exists(getTempPackagePath()))
            throw Exception("Cannot create. File already exists.");
    }
}

FileSystemPart::~FileSystemPart() {
    closeStreams();
}

std::u16string FileSystemPart::getName() const {
    return std::u16string(nameView());
}

std::u16string FileSystemPart::getContentType() const {
    return m_rare ? m_rare->contentType : std::u16string();
}

const boost::system::error_code& FileSystemPart::writeFailure() const {
    // Static, because a reference is returned and a part without rare data has no code of its own
    // to refer to.
    static const boost::system::error_code none;
    return m_rare ? m_rare->writeFailure : none;
}

FileSystemPart::Rare& FileSystemPart::rare() {
    if (!m_rare) m_rare.reset(new Rare());
    return *m_rare;
}

interfaces::IPhysicalInputStream* FileSystemPart::getInputStream() {
    std::unique_ptr<FileSystemInputStream>& stream = rare().inputStream;
    // If the package throws, the pointer stays null and the next request tries again.
    if (!stream) stream.reset(m_package->createFileSystemPartInputStream(this));
    if (stream->hasBadBit()) {
        // A read error, not the end of the part: said with its reason.
        const boost::system::error_code& why = stream->readFailure();
        if (!why) throw Exception("Input stream is in an invalid state");
        throw Exception("Input stream is in an invalid state: part " + quoted(getName()) + ": " + why.message(), why);
    }
    return stream.get();
}

interfaces::IPhysicalOutputStream* FileSystemPart::getOutputStream() {
    std::unique_ptr<FileSystemOutputStream>& stream = rare().outputStream;
    if (!stream) stream.reset(m_package->createFileSystemPartOutputStream(this));
    if (stream->hasBadBit()) throw Exception("Output stream is in an invalid state");
    // Set only once a stream is there: createPart may still replace a new part whose output stream
    // could not be made.
    m_unchanged = false;
    return stream.get();
}

void FileSystemPart::closeStreams(bool keep) {
    if (!m_rare) return;
    if (m_rare->inputStream) {
        m_rare->inputStream->close();
        m_rare->inputStream.reset();
    }
    if (std::unique_ptr<FileSystemOutputStream>& out = m_rare->outputStream) {
        if (keep)
            out->close();
        else
            out->discard();
        // Asked after the close or discard, which may itself fail, and before the reset destroys
        // the answer.
        if (out->writeFailed()) {
            m_writeFailed = true;
            // The first reason is kept; a later stream's failure does not overwrite it.
            if (!m_rare->writeFailure) m_rare->writeFailure = out->writeFailure();
        }
        if (out->flushed()) m_rare->flushed = out->flushed();
        out.reset();
    }
}

void FileSystemPart::retire() {
    // With no stream held, a later getOutputStream has to go to the package, which refuses retired
    // parts.
    closeStreams();
    m_retired = true;
}

std::u16string FileSystemPart::getPackagePath() const {
    // For example, "/word/a.xml" is appended to the root as "word/a.xml".
    return m_package->getFSImpl().appendPath(m_package->getPackageRoot(), relativePath());
}

std::u16string FileSystemPart::getTempPackagePath() const {
    return m_package->getFSImpl().appendPath(m_package->getTempPackageRoot(), relativePath());
}

}  // namespace fspackage
}  // namespace opc
