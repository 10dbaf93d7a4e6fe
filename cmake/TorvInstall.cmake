# cmake --install: the libraries, the public header, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/torv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TORV_INSTALL_TARGETS torv)
if(TORV_PLATFORM STREQUAL "host")
  list(APPEND TORV_INSTALL_TARGETS ${TORV_HOST_PLATFORM_TARGETS})
endif()
install(TARGETS ${TORV_INSTALL_TARGETS} EXPORT torvTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT torvTargets NAMESPACE torv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/torv)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/torvConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/torvConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/torv)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/torvConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/torvConfig.cmake ${PROJECT_BINARY_DIR}/torvConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/torv)

configure_file(${PROJECT_SOURCE_DIR}/cmake/torv.pc.in ${PROJECT_BINARY_DIR}/torv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/torv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
