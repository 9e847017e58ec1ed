include(CMakePackageConfigHelpers)

install(TARGETS opc_core opc_interfaces opc_fspackage
  EXPORT opc_fspackageTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY
  ${PROJECT_SOURCE_DIR}/interfaces/include/opc
  ${PROJECT_SOURCE_DIR}/core/include/opc
  ${PROJECT_SOURCE_DIR}/fspackage/include/opc
  ${OPC_GENERATED_INCLUDE}/opc
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(OPC_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/opc_fspackage)
install(EXPORT opc_fspackageTargets NAMESPACE opc:: DESTINATION ${OPC_CONFIG_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/opc_fspackageConfig.cmake.in
  ${PROJECT_BINARY_DIR}/opc_fspackageConfig.cmake
  INSTALL_DESTINATION ${OPC_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/opc_fspackageConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/opc_fspackageConfig.cmake
  ${PROJECT_BINARY_DIR}/opc_fspackageConfigVersion.cmake
  DESTINATION ${OPC_CONFIG_DIR})

# pkg-config, for builds outside CMake. The paths are relative to the .pc
# file itself, so the prefix given to `cmake --install --prefix` (or any place
# the tree is moved to later) is the one it names.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(OPC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(OPC_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(OPC_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH OPC_PC_UP "/-/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/-")
  string(REGEX REPLACE "/$" "" OPC_PC_UP "${OPC_PC_UP}")
  set(OPC_PC_PREFIX "\${pcfiledir}/${OPC_PC_UP}")
  set(OPC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(OPC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A program built from the .pc finds the libraries where they were installed,
# as ours do, unless they lie where the linker and loader look anyway (a
# distribution's /usr) or the install carries no run path at all.
set(OPC_PC_RPATH "")
if(NOT CMAKE_SKIP_RPATH AND NOT CMAKE_SKIP_INSTALL_RPATH AND NOT
   "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES AND NOT
   "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
  set(OPC_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/opc_fspackage.pc.in ${PROJECT_BINARY_DIR}/opc_fspackage.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/opc_fspackage.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
