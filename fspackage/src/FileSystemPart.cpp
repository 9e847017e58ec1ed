#include "FileSystemPart.h"

#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "OpenModes.h"

#include <opc/core/Names.h>

#include <stdexcept>

namespace opc {
namespace fspackage {

FileSystemPart::FileSystemPart(FileSystemPhysicalPackage* package, const std::u16string& name,
                               const std::u16string& contentType, const interfaces::OpenMode& mode,
                               FileCheck check, std::pmr::memory_resource* nameMemory)
    : m_package(package),
      m_name(name, nameMemory),
      m_mode(mode),
      m_unchanged(true) {
    if (m_name.empty()) throw std::out_of_range("A part name cannot be empty");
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
    return std::u16string(m_name);
}

std::u16string FileSystemPart::getContentType() const {
    return m_rare ? m_rare->contentType : std::u16string();
}

const boost::system::error_code& FileSystemPart::writeFailure() const {
    static const boost::system::error_code none;
    return m_rare ? m_rare->writeFailure : none;
}

FileSystemPart::Rare& FileSystemPart::rare() {
    if (!m_rare) m_rare.reset(new Rare());
    return *m_rare;
}

interfaces::IPhysicalInputStream* FileSystemPart::getInputStream() {
    if (!m_inputStream) m_inputStream.reset(m_package->createFileSystemPartInputStream(this));
    if (m_inputStream->hasBadBit()) {
        // A read error, not the end of the part: said with its reason.
        const boost::system::error_code& why = m_inputStream->readFailure();
        if (!why) throw Exception("Input stream is in an invalid state");
        throw Exception("Input stream is in an invalid state: part " + quoted(getName()) + ": " + why.message(), why);
    }
    return m_inputStream.get();
}

interfaces::IPhysicalOutputStream* FileSystemPart::getOutputStream() {
    if (!m_outputStream) m_outputStream.reset(m_package->createFileSystemPartOutputStream(this));
    if (m_outputStream->hasBadBit()) throw Exception("Output stream is in an invalid state");
    m_unchanged = false;
    return m_outputStream.get();
}

void FileSystemPart::closeStreams(bool keep) {
    if (m_inputStream) {
        m_inputStream->close();
        m_inputStream.reset();
    }
    if (m_outputStream) {
        if (keep)
            m_outputStream->close();
        else
            m_outputStream->discard();
        if (m_outputStream->writeFailed()) {
            m_writeFailed = true;
            if (!writeFailure()) rare().writeFailure = m_outputStream->writeFailure();
        }
        if (m_outputStream->flushed()) rare().flushed = m_outputStream->flushed();
        m_outputStream.reset();
    }
}

void FileSystemPart::retire() {
    closeStreams();
    m_retired = true;
}

std::u16string FileSystemPart::getPackagePath() const {
    return m_package->getFSImpl().appendPath(m_package->getPackageRoot(), relativePath());
}

std::u16string FileSystemPart::getTempPackagePath() const {
    return m_package->getFSImpl().appendPath(m_package->getTempPackageRoot(), relativePath());
}

}  // namespace fspackage
}  // namespace opc
