# SPDX-License-Identifier: Apache-2.0
# The version header: <quorl/version.hpp>, generated from the project's
# version into the build tree's include directory (added to quorl's include
# path by src/CMakeLists.txt, installed beside the other headers).
set(QUORL_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in ${QUORL_GENERATED_INCLUDE_DIR}/quorl/version.hpp @ONLY)

# The SONAME's version. Before 1.0 a minor release may change the exported
# interface (0.2 no longer exports thread::do_try_join_until_noexcept), so
# the SONAME carries major and minor (libquorl.so.0.2); from 1.0 on, the
# major version alone.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(QUORL_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(QUORL_VERSION_COMPATIBILITY SameMinorVersion)
else()
  set(QUORL_SOVERSION ${PROJECT_VERSION_MAJOR})
  set(QUORL_VERSION_COMPATIBILITY SameMajorVersion)
endif()
