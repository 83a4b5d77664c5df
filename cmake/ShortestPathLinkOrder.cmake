# SPDX-License-Identifier: MIT
#
# shortest_path_link_order(<target> <note>) links <target> with start-up's
# functions and objects first, in the order of cmake/link-order.txt (made by
# bench/link-order.sh from a trace, a part for each toolchain), where the
# linker takes lld's --symbol-ordering-file: the pages a run touches are then
# few and together. Sets <note> in the caller's scope to what the configure
# line should say.
#
# The answer is cached with the inputs it came from, and probed again when
# these change.

include_guard(GLOBAL)
include(CheckLinkerFlag)

function(shortest_path_link_order target note)
  set(order ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/link-order.txt)
  # Each part of the list is made with one toolchain: names another lacks are no fault.
  set(flags "LINKER:--symbol-ordering-file=${order}" LINKER:--no-warn-symbol-ordering)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  file(SHA1 ${CMAKE_CURRENT_FUNCTION_LIST_FILE} self)
  string(SHA1 key "${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};${CMAKE_CXX_COMPILER_TARGET};\
${CMAKE_CXX_FLAGS};${CMAKE_CXX_FLAGS_${type}};${CMAKE_EXE_LINKER_FLAGS};\
${CMAKE_EXE_LINKER_FLAGS_${type}};${CMAKE_LINKER};${CMAKE_SYSROOT};${flags};${self}")
  if(NOT key STREQUAL "$CACHE{SHORTEST_PATH_ORDER_KEY}")
    unset(SHORTEST_PATH_ORDER_TAKEN CACHE)
    set(CMAKE_REQUIRED_QUIET ON)
    check_linker_flag(CXX "${flags}" SHORTEST_PATH_ORDER_TAKEN)
    set(SHORTEST_PATH_ORDER_KEY ${key} CACHE INTERNAL "inputs of the cached link order answer")
  endif()
  if(SHORTEST_PATH_ORDER_TAKEN)
    target_link_options(${target} PRIVATE ${flags})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
    set(${note} "start-up laid out together" PARENT_SCOPE)
  else()
    set(${note} "start-up not laid out (the linker lacks lld's --symbol-ordering-file)" PARENT_SCOPE)
  endif()
endfunction()
