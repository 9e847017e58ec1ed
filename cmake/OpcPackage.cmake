# `cpack -G DEB` in a build folder: one Debian package of everything the
# install rules put in place, plus the copyright file Debian looks for.
# A packager configures with -DCMAKE_INSTALL_PREFIX=/usr, so that the libraries
# land in the multiarch folder and the .pc file carries no run path.
set(OPC_DEB_NAME opc-fspackage)

# Debian's copyright format: the license as one paragraph, each line indented
# by a space and an empty line written as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^\n+" "" license "${license}")
string(REGEX REPLACE "\n+$" "" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
# Twice: one pass leaves every second of consecutive empty lines.
string(REGEX REPLACE "\n[ \t]*\n" "\n .\n" license "${license}")
string(REGEX REPLACE "\n[ \t]*\n" "\n .\n" license "${license}")
set(OPC_DEB_COPYRIGHT ${PROJECT_BINARY_DIR}/debian/copyright)
file(WRITE ${OPC_DEB_COPYRIGHT}.new
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: 2026-2027 The ${PROJECT_NAME} developers
License: Apache-2.0

License: Apache-2.0
 ${license}
")
# Rewritten only when it changed, so that a configure run rebuilds nothing.
file(COPY_FILE ${OPC_DEB_COPYRIGHT}.new ${OPC_DEB_COPYRIGHT} ONLY_IF_DIFFERENT)
file(REMOVE ${OPC_DEB_COPYRIGHT}.new)
# The upstream changelog where Debian's tools look for it, compressed as Debian does.
set(OPC_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.gz)
file(ARCHIVE_CREATE OUTPUT ${OPC_DEB_CHANGELOG} PATHS ${PROJECT_SOURCE_DIR}/CHANGELOG.md FORMAT raw
  COMPRESSION GZip COMPRESSION_LEVEL 9 MTIME 0)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/LICENSE)
# Only the Debian package holds them: a plain install has LICENSE and
# CHANGELOG.md in its doc folder.
install(FILES ${OPC_DEB_COPYRIGHT} ${OPC_DEB_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${OPC_DEB_NAME}
  COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME ${OPC_DEB_NAME})
set(CPACK_PACKAGE_VENDOR "The ${PROJECT_NAME} developers")
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "The ${PROJECT_NAME} developers <${OPC_DEB_NAME}@localhost>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Open Packaging Conventions packages kept as folder trees")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"An OPC package is the container behind .docx, .xlsx and .pptx files. This
package keeps one as a plain folder tree: the shared library opc_fspackage
reads and writes it and commits all changes at once, and the tool opcdir
converts between folder and ZIP packages, edits, checks, compares and merges
them. It holds the tool, the libraries, their headers, and the CMake and
pkg-config files to build against them.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries and programs the binaries load, as Debian's tools find them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What building against the headers and the CMake files needs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libboost-system-dev, pkg-config, bash-completion")
# The install rules without a component, and the copyright file, in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_GENERATOR DEB)
# `cpack --config CPackSourceConfig.cmake`: the sources without builds or git.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "/__pycache__/")
include(CPack)
