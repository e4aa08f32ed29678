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
# The pkg-config file finds the prefix from its own place (${pcfiledir}), so
# an install made with `cmake --install --prefix P`, or a prefix moved
# elsewhere afterwards, still points at itself. Directories given as absolute
# paths stay absolute.
set(QO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH QO_PC_UP "/prefix/${QO_PC_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" QO_PC_UP "${QO_PC_UP}")
  set(QO_PC_PREFIX "\${pcfiledir}/${QO_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/qorantis.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qorantis.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qorantis.pc DESTINATION ${QO_PC_DIR})
