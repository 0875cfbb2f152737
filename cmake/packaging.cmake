# SPDX-License-Identifier: Apache-2.0
# Packages of an installed quorl through CPack (`cpack -G DEB` or `-G TGZ` in
# the build directory, or `cmake --build <dir> --target package` for both):
#
#   DEB  two packages, as Debian splits a library: libquorl<SOVERSION> with
#        the shared library and the licence, and libquorl-dev with the
#        headers, the link, the CMake and pkg-config files and the pages,
#        depending on the first at the same version; installed under /usr.
#   TGZ  one archive of the whole install tree, relative to its top, to be
#        unpacked into any prefix.
#
# Only for quorl built as the top-level project with its install rules: a
# parent that adds quorl keeps its own CPack set-up.
if(NOT PROJECT_IS_TOP_LEVEL OR NOT QUORL_INSTALL)
  return()
endif()

set(QUORL_PACKAGE_CONTACT "quorl maintainers <maintainers@quorl.invalid>"
    CACHE STRING "The maintainer named in the Debian packages")

set(CPACK_PACKAGE_NAME quorl)
set(CPACK_PACKAGE_VENDOR "quorl")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${QUORL_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
# The install prefix of each generator is chosen in packaging_generators.cmake
# when CPack runs: /usr for the Debian packages, the archive's top for TGZ.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging_generators.cmake)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquorl${QUORL_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorl-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION} (shared library)")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${PROJECT_DESCRIPTION} (headers, CMake and pkg-config files)")
# The C and C++ runtimes the library needs, computed by dpkg-shlibdeps where
# it is installed (dpkg-dev).
find_program(QUORL_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(QUORL_DPKG_SHLIBDEPS)
if(QUORL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
