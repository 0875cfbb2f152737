# SPDX-License-Identifier: Apache-2.0
# The HTML reference: `cmake --build <dir> --target docs` runs doxygen
# (Debian doxygen) with the top-level Doxyfile over the public headers, the
# README and docs/, into <dir>/docs/html; the install rules take it into
# share/doc/quorl/html when it was built. Without doxygen there is no target.
#
# The reference is made of the headers' /// doc comments. QUORL_DOCS_STRICT
# makes every doxygen warning, an undocumented public entity first of all,
# fail the target (after all are reported): the setting CI builds it with.
# Off by default, so that another doxygen's new warnings do not stop a user.
# Only for quorl built as the top-level project: a parent that adds quorl
# keeps the target name `docs` for its own.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
find_package(Doxygen QUIET)
option(QUORL_DOCS_STRICT "Fail the docs target on any doxygen warning (undocumented entities)" OFF)
if(NOT DOXYGEN_FOUND)
  return()
endif()

set(QUORL_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
if(QUORL_DOCS_STRICT)
  set(warn_as_error FAIL_ON_WARNINGS)
else()
  set(warn_as_error NO)
endif()
add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUORL_DOCS_DIR}/html
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORL_DOCS_DIR}
  COMMAND ${CMAKE_COMMAND} -E env QUORL_VERSION=${PROJECT_VERSION} QUORL_SOURCE_DIR=${PROJECT_SOURCE_DIR} QUORL_DOCS_OUTPUT=${QUORL_DOCS_DIR}
          QUORL_GENERATED_INCLUDE=${QUORL_GENERATED_INCLUDE_DIR} QUORL_DOCS_WARN_AS_ERROR=${warn_as_error}
          ${DOXYGEN_EXECUTABLE} ${PROJECT_SOURCE_DIR}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "The HTML reference, in ${QUORL_DOCS_DIR}/html"
  VERBATIM)

if(QUORL_INSTALL)
  install(DIRECTORY ${QUORL_DOCS_DIR}/html
    DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT development
    OPTIONAL)
endif()
