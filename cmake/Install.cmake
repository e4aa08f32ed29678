include(CMakePackageConfigHelpers)

install(TARGETS qorantis EXPORT QorantisTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/qorantis.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT QorantisTargets NAMESPACE Qorantis::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Qorantis)
configure_package_config_file(cmake/QorantisConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QorantisConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Qorantis)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QorantisConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QorantisConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QorantisConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Qorantis)
configure_file(cmake/qorantis.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qorantis.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qorantis.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
