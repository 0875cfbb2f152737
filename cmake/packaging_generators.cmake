# SPDX-License-Identifier: Apache-2.0
# Read by CPack once per generator (CPACK_PROJECT_CONFIG_FILE): the Debian
# packages install under /usr, the archive holds the tree relative to its top.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
