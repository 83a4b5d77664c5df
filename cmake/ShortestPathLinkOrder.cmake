# SPDX-License-Identifier: MIT
#
# shortest_path_link_order(<target> <note>) links <target> in the order of
# cmake/link-order.txt, where the linker takes lld's --symbol-ordering-file:
# start-up's functions and objects first, so that the pages a run touches are
# few and together, and the data that holds relocations packed so that they
# are cheap to apply. The file has a part for each toolchain, made by
# bench/link-order.sh; the part made with this one applies, and where there
# is none, every part in turn, as far as its names match. Sets <note> in the
# caller's scope to what the configure line should say.
#
# The list applied is written beside <target> as <target>.order, headed by
# the toolchain it is for, and the linker writes its map there as
# <target>.map: bench/link-order.sh reads both.
#
# The answers are cached with the inputs they came from, and probed again
# when these change; editing the file configures again.

include_guard(GLOBAL)
include(CheckLinkerFlag)

# "clang 19.1.7, lld 19.1.7, glibc 2.41": what the order depends on, as
# bench/link-order.sh reads it in a program's notes. Empty if the linker is
# not lld, whose notes name it.
function(_sp_order_toolchain out)
  string(TOLOWER "${CMAKE_CXX_COMPILER_ID}" compiler)
  if(compiler STREQUAL "gnu")
    set(compiler gcc)
  endif()
  separate_arguments(flags NATIVE_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -Wl,--version
    OUTPUT_VARIABLE linker ERROR_QUIET RESULT_VARIABLE status)
  execute_process(COMMAND getconf GNU_LIBC_VERSION
    OUTPUT_VARIABLE libc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT libc)
    set(libc "a C library getconf does not name")
  endif()
  if(status EQUAL 0 AND linker MATCHES "LLD ([0-9][0-9.]*)")
    set(${out} "${compiler} ${CMAKE_CXX_COMPILER_VERSION}, lld ${CMAKE_MATCH_1}, ${libc}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(shortest_path_link_order target note)
  set(order ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/link-order.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${order})
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  file(SHA1 ${CMAKE_CURRENT_FUNCTION_LIST_FILE} self)
  string(SHA1 key "${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};${CMAKE_CXX_COMPILER_TARGET};\
${CMAKE_CXX_FLAGS};${CMAKE_CXX_FLAGS_${type}};${CMAKE_EXE_LINKER_FLAGS};\
${CMAKE_EXE_LINKER_FLAGS_${type}};${CMAKE_LINKER};${CMAKE_SYSROOT};${self}")
  if(NOT key STREQUAL "$CACHE{SHORTEST_PATH_ORDER_KEY}")
    unset(SHORTEST_PATH_ORDER_TAKEN CACHE)
    set(CMAKE_REQUIRED_QUIET ON)
    check_linker_flag(CXX "LINKER:--symbol-ordering-file=${order};LINKER:--no-warn-symbol-ordering"
      SHORTEST_PATH_ORDER_TAKEN)
    _sp_order_toolchain(toolchain)
    set(SHORTEST_PATH_ORDER_TOOLCHAIN "${toolchain}" CACHE INTERNAL "what the link order is made with")
    set(SHORTEST_PATH_ORDER_KEY ${key} CACHE INTERNAL "inputs of the cached link order answers")
  endif()
  if(NOT SHORTEST_PATH_ORDER_TAKEN)
    set(${note} "start-up not laid out (the linker lacks lld's --symbol-ordering-file)" PARENT_SCOPE)
    return()
  endif()

  # This toolchain's part, from its heading to the next; else the whole file.
  set(toolchain "$CACHE{SHORTEST_PATH_ORDER_TOOLCHAIN}")
  file(READ ${order} text)
  set(heading "# made with: ${toolchain}\n")
  string(FIND "${text}" "\n${heading}" at)
  if(toolchain AND at GREATER -1)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${text}" ${at} -1 part)
    string(LENGTH "${heading}" skip)
    string(SUBSTRING "${part}" ${skip} -1 part)
    string(FIND "${part}" "\n# made with: " end)
    if(end GREATER -1)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${part}" 0 ${end} part)
    endif()
    set(said "start-up laid out together (the link order made with ${toolchain})")
  else()
    set(part "${text}")
    if(NOT toolchain)
      set(toolchain "a toolchain that is not lld's")
    endif()
    set(said "start-up laid out together (link orders made with other toolchains: none with ${toolchain})")
  endif()
  # Written again only when changed, so that configuring links nothing again.
  get_target_property(name ${target} NAME)
  set(applied ${CMAKE_CURRENT_BINARY_DIR}/${name}.order)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.order "${heading}${part}")
  configure_file(${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.order ${applied} COPYONLY)

  # The map is named after the target that links, since copies of the
  # target may take its options.
  target_link_options(${target} PRIVATE "LINKER:--symbol-ordering-file=${applied}"
    LINKER:--no-warn-symbol-ordering "LINKER:-Map=$<TARGET_FILE:$<TARGET_PROPERTY:NAME>>.map")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${applied})
  set(${note} "${said}" PARENT_SCOPE)
endfunction()
