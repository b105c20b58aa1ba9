# cmake --install: the two libraries, the public headers, a CMake package
# (find_package(Oblinor) gives Oblinor::Oblinor and Quarnel::Quarnel) and
# pkg-config files.
include(CMakePackageConfigHelpers)

install(TARGETS Quarnel EXPORT QuarnelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS Oblinor EXPORT OblinorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/Oblinor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY companion/include/Quarnel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(OBLINOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Oblinor)
install(EXPORT QuarnelTargets NAMESPACE Quarnel:: DESTINATION ${OBLINOR_CMAKE_DIR})
install(EXPORT OblinorTargets NAMESPACE Oblinor:: DESTINATION ${OBLINOR_CMAKE_DIR})
configure_package_config_file(cmake/OblinorConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OblinorConfig.cmake INSTALL_DESTINATION ${OBLINOR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OblinorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OblinorConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/OblinorConfigVersion.cmake
  DESTINATION ${OBLINOR_CMAKE_DIR})

configure_file(cmake/oblinor.pc.in ${CMAKE_CURRENT_BINARY_DIR}/oblinor.pc @ONLY)
configure_file(cmake/quarnel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quarnel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/oblinor.pc ${CMAKE_CURRENT_BINARY_DIR}/quarnel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
