# SPDX-License-Identifier: Apache-2.0
# Install rules and package files: the headers (with the generated
# <quorl/version.hpp>), the library (shared, with its SONAME links, or
# static), a CMake package (quorlConfig.cmake, its version file and the
# exported quorl::quorl target) and a pkg-config file, all in the
# GNUInstallDirs places, and the licence, changelog, README and docs pages in
# share/doc/quorl. Included by the top-level CMakeLists.txt.
#
# When quorl is added with add_subdirectory the rules stay off unless the
# parent asks for them, so `cmake --install` of the parent does not carry
# quorl's files by surprise.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(QUORL_INSTALL "Generate quorl's install rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT QUORL_INSTALL)
  return()
endif()

set(QUORL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorl
    CACHE STRING "Where quorlConfig.cmake is installed, relative to the prefix")
mark_as_advanced(QUORL_INSTALL_CMAKEDIR)

# The target's own install interface names `include`; a different include
# directory is added to it here.
set(QUORL_EXTRA_INCLUDES)
if(NOT CMAKE_INSTALL_INCLUDEDIR STREQUAL "include")
  set(QUORL_EXTRA_INCLUDES INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(TARGETS quorl
  EXPORT quorlTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ${QUORL_EXTRA_INCLUDES})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorl
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.hpp")
install(FILES ${QUORL_GENERATED_INCLUDE_DIR}/quorl/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorl
  COMPONENT development)

# The licence goes with the library itself; the pages with the headers.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  COMPONENT development
  FILES_MATCHING PATTERN "*.md" PATTERN "*.svg" PATTERN "*.png")

install(EXPORT quorlTargets
  NAMESPACE quorl::
  DESTINATION ${QUORL_INSTALL_CMAKEDIR}
  COMPONENT development)

if(QUORL_LIBRARY_TYPE STREQUAL "SHARED")
  set(QUORL_SHARED ON)
else()
  set(QUORL_SHARED OFF)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorlConfig.cmake
  INSTALL_DESTINATION ${QUORL_INSTALL_CMAKEDIR})
# The same compatibility as the SONAME's (cmake/version.cmake): the same
# minor version before 1.0, the same major version from then on.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorlConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY ${QUORL_VERSION_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/quorlConfig.cmake ${PROJECT_BINARY_DIR}/quorlConfigVersion.cmake
  DESTINATION ${QUORL_INSTALL_CMAKEDIR}
  COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so the
# installed tree can be moved (and `cmake --install --prefix` works) as long
# as the directories are relative to the prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUORL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QUORL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH QUORL_PC_UP "/quorl-root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/quorl-root")
  string(REGEX REPLACE "/$" "" QUORL_PC_UP "${QUORL_PC_UP}")
  set(QUORL_PC_PREFIX "\${pcfiledir}/${QUORL_PC_UP}")
  set(QUORL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUORL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QUORL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The headers call POSIX thread functions inline, so callers link the thread
# library themselves (nothing where the C library already holds it).
set(QUORL_PC_LIBS "-L\${libdir} -lquorl")
if(CMAKE_THREAD_LIBS_INIT)
  string(APPEND QUORL_PC_LIBS " ${CMAKE_THREAD_LIBS_INIT}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorl.pc.in ${PROJECT_BINARY_DIR}/quorl.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorl.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
