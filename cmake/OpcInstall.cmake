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
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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
