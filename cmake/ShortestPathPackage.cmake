# SPDX-License-Identifier: MIT
#
# What `cmake --install` puts where beside the program, and the packages
# `cpack` makes of it: a Debian package (-G DEB) and a tarball (-G TGZ).

include_guard(GLOBAL)
include(GNUInstallDirs)

set(SHORTEST_PATH_MAINTAINER "The shortest-path authors <shortest-path@example.org>"
  CACHE STRING "Who answers for the package: name and address")

# Debian wants manual pages and changelogs compressed, without a timestamp.
find_program(SHORTEST_PATH_GZIP gzip REQUIRED)
set(docs ${CMAKE_CURRENT_BINARY_DIR}/doc)
foreach(page IN ITEMS shortest-path.1 check/shortest-path-check.1 packaging/changelog)
  get_filename_component(name ${page} NAME)
  add_custom_command(OUTPUT ${docs}/${name}.gz
    COMMAND ${SHORTEST_PATH_GZIP} -9nc ${PROJECT_SOURCE_DIR}/${page} > ${docs}/${name}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/${page} VERBATIM)
endforeach()
add_custom_target(shortest-path-docs ALL
  DEPENDS ${docs}/shortest-path.1.gz ${docs}/shortest-path-check.1.gz ${docs}/changelog.gz)

# Debian's copyright file, in its machine-readable form, holding the licence:
# made again whenever LICENSE changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(STRIP "${licence}" licence)
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${docs}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: shortest-path

Files: *
Copyright: 2026 The shortest-path authors
License: Expat
 ${licence}
")

install(FILES ${docs}/shortest-path.1.gz ${docs}/shortest-path-check.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES LICENSE README.md ${docs}/copyright ${docs}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# For Debian's lintian alone: only the Debian package takes them.
install(FILES packaging/lintian-overrides RENAME shortest-path
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  COMPONENT lintian EXCLUDE_FROM_ALL)

# Read by cpack for each package it makes: the overrides go in the Debian one.
file(WRITE ${PROJECT_BINARY_DIR}/CPackProject.cmake "\
if(CPACK_GENERATOR STREQUAL \"DEB\")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS \"${PROJECT_BINARY_DIR};${PROJECT_NAME};lintian;/\")
endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProject.cmake)

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME shortest-path)
set(CPACK_PACKAGE_CONTACT "${SHORTEST_PATH_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "announce a shortest-path exercise on the graph it carries")
set(CPACK_PACKAGE_DESCRIPTION "\
The program writes one line naming a task, finding the shortest path between
node 0 and node 444 of a fixed graph, and exits. It reads no arguments and no
input. The graph travels with it as data, a table of 620 edges, for whoever
takes up the exercise. With it comes shortest-path-check, which checks
the answers a solver's program prints, on its own table and on others, each
run in a sandbox.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR})
include(CPack)
