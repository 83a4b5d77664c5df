# SPDX-License-Identifier: MIT
#
# shortest_path_link(<target>): static-pie, libc++ with clang++, packed
# relocations and identical code folding where a probe with the flags of every
# configuration links and runs (under the emulator when cross-compiling; only
# linked without one); hardening and the C++ runtime's checks where the
# compiler takes them; with lld, start-up laid out by cmake/link-order.txt.
# Says in one line what it chose; sets shortest_path_linked_static and
# shortest_path_packed_relocs. Answers are cached as SHORTEST_PATH_HAS_<FLAG>
# and _LINKS_<WHAT>, all probed again when what they depend on changes
# (SHORTEST_PATH_PROBED_WITH). A failed link of the program is not kept, so
# that installing what was missing takes effect.

include_guard(GLOBAL)
include(CheckCXXSourceCompiles)
set(_sp_order ${CMAKE_CURRENT_LIST_DIR}/link-order.txt)
file(SHA1 ${CMAKE_CURRENT_LIST_FILE} _sp_self)

# _sp_name(<out> HAS|LINKS <flag or what>): the name of its cached answer
function(_sp_name out kind flag)
  string(REGEX REPLACE "^(-f|-D_|-Wp,-U_|-z,|--)([A-Za-z_+-]+).*" "\\2" name "${flag}")
  string(REPLACE "+" "X" name "SHORTEST_PATH_${kind}_${name}")
  string(MAKE_C_IDENTIFIER "${name}" name)
  string(TOUPPER "${name}" name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# _sp_has(<flag> <test>): the compiler takes <flag>, and with it the
# preprocessor condition <test> holds; if so, <flag> joins _sp_compile.
macro(_sp_has flag test)
  _sp_name(_sp_var HAS ${flag})
  set(CMAKE_REQUIRED_DEFINITIONS ${_sp_flags} ${_sp_compile} ${flag})
  check_cxx_source_compiles("#include <cstdio>\n#if !(${test})\n#error\n#endif\nint main() {}" ${_sp_var})
  if(${_sp_var})
    list(APPEND _sp_compile ${flag})
  endif()
endmacro()

# _sp_links(<var> <option>...): the probe, compiled with _sp_compile, links
# with these options and runs; if not, _sp_said holds what the toolchain
# said, every line of it but the build tool's own, indented so that
# message() does not rewrap it.
function(_sp_links var)
  if(DEFINED CACHE{${var}})
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/shortest-path-probe)
  file(WRITE ${dir}/probe.cpp
    "#include <iostream>\nint main() { std::cout << 444 << std::endl; return !std::cout; }\n")
  set(args ${dir} ${dir}/probe.cpp COMPILE_DEFINITIONS ${_sp_flags} ${_sp_compile} LINK_OPTIONS ${_sp_link} ${ARGN})
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    try_compile(built ${args} OUTPUT_VARIABLE out)
  else()
    try_run(ran built ${args} COMPILE_OUTPUT_VARIABLE out RUN_OUTPUT_VARIABLE said)
    if(built AND NOT ran STREQUAL "0")
      set(built OFF)
      set(out "the probe linked, then did not run: ${ran}\n${said}")
    endif()
  endif()
  if(built)
    set(${var} ON CACHE INTERNAL "")
  endif()
  string(REGEX REPLACE "(^|\n)(Change Dir|Run Build Command|[^\n]*make(\\[[0-9]+\\])?: |\\[[ 0-9/%]+\\] \
|[^\n]*cmake(_link_script| -E| --)|Linking CXX|Building CXX)[^\n]*" "" out "${out}")
  string(STRIP "${out}" out)
  string(REPLACE "\n" "\n  " out "  ${out}")
  set(_sp_said "${out}" PARENT_SCOPE)
endfunction()

# With lld, start-up's functions and data first: the part of link-order.txt
# made with this toolchain, else all its parts, written beside <target> as
# <target>.order under the toolchain's heading, for bench/link-order.sh.
function(_sp_link_order target note)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_sp_order})
  separate_arguments(flags NATIVE_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -Wl,--version OUTPUT_VARIABLE linker ERROR_QUIET)
  if(NOT linker MATCHES "LLD ([0-9.]+)")
    set(${note} "start-up not laid out (the linker is not lld)" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE libc OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(TOLOWER "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}, lld ${CMAKE_MATCH_1}, ${libc}" toolchain)
  set(heading "# made with: ${toolchain}")
  file(READ ${_sp_order} text)
  string(FIND "${text}" "${heading}\n" at)
  string(REGEX REPLACE "#[^\n]*\n" "" names "${text}")
  set(${note} "start-up laid out by other toolchains' lists (none made with ${toolchain}: \
bench/link-order.sh makes one)" PARENT_SCOPE)
  if(at GREATER -1)
    string(SUBSTRING "${text}" ${at} -1 text)
    string(REGEX MATCH "\n[^#]*" names "${text}")
    string(STRIP "${names}" names)
    set(${note} "start-up laid out (the link order made with ${toolchain})" PARENT_SCOPE)
  endif()
  set(applied ${CMAKE_CURRENT_BINARY_DIR}/${target}.order)
  file(CONFIGURE OUTPUT ${applied} CONTENT "${heading}\n${names}\n" @ONLY) # written only when changed
  target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${applied} LINKER:--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${applied})
endfunction()

function(shortest_path_link target)
  # Every configuration's flags: try_compile takes the first one's, the others'
  # are given, on the link line too, as CMake links.
  set(configs ${CMAKE_BUILD_TYPE})
  get_property(multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
  endif()
  set(inputs ${_sp_self} ${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION} ${CMAKE_CXX_COMPILER_TARGET}
    ${CMAKE_SYSROOT} ${CMAKE_CROSSCOMPILING_EMULATOR} ${SHORTEST_PATH_STATIC} ${SHORTEST_PATH_RUNTIME}
    "${CMAKE_CXX_FLAGS}" "${CMAKE_EXE_LINKER_FLAGS}")
  set(_sp_flags "")
  set(_sp_link "")
  foreach(config IN LISTS configs)
    string(TOUPPER "${config}" type)
    list(APPEND inputs ${type} "${CMAKE_CXX_FLAGS_${type}}" "${CMAKE_EXE_LINKER_FLAGS_${type}}")
    separate_arguments(compile UNIX_COMMAND "${CMAKE_CXX_FLAGS_${type}}")
    separate_arguments(link UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS_${type}}")
    if(DEFINED CMAKE_TRY_COMPILE_CONFIGURATION)
      list(APPEND _sp_flags ${compile})
      list(APPEND _sp_link ${compile})
    else()
      set(CMAKE_TRY_COMPILE_CONFIGURATION ${config})
    endif()
    list(APPEND _sp_link ${link})
  endforeach()
  if(NOT "${inputs}" STREQUAL "$CACHE{SHORTEST_PATH_PROBED_WITH}")
    get_property(cached DIRECTORY PROPERTY CACHE_VARIABLES)
    list(FILTER cached INCLUDE REGEX "^SHORTEST_PATH_(HAS|LINKS)_")
    foreach(var IN LISTS cached)
      unset(${var} CACHE)
    endforeach()
    set(SHORTEST_PATH_PROBED_WITH "${inputs}" CACHE INTERNAL "What SHORTEST_PATH_HAS_*, _LINKS_* hold for")
  endif()
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY) # compiled, not linked
  set(_sp_compile "")
  set(said "")
  # glibc fortifies only optimised code. One option, so that nothing can
  # reorder the -U that undoes a compiler's own.
  set(hardening -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 "__USE_FORTIFY_LEVEL >= 1" -fstack-protector-strong 1
    -fstack-clash-protection 1 -fcf-protection=full 1)
  while(hardening)
    list(POP_FRONT hardening flag test)
    _sp_has(${flag} "${test}")
    if(${_sp_var} AND flag MATCHES "FORTIFY")
      list(APPEND said fortified)
    elseif(NOT ${_sp_var} AND NOT flag MATCHES "FORTIFY")
      list(APPEND said "without ${flag}")
    endif()
  endwhile()
  set(hardened ${_sp_compile} -fPIE)

  set(runtimes ${SHORTEST_PATH_RUNTIME})
  if(runtimes STREQUAL "auto" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(runtimes libc++ libstdc++)
  elseif(runtimes STREQUAL "auto")
    set(runtimes libstdc++)
  endif()
  string(TOUPPER "${SHORTEST_PATH_STATIC}" static)
  set(tries ${runtimes})
  list(TRANSFORM tries PREPEND dynamic/)
  if(static)
    list(TRANSFORM runtimes PREPEND static-pie/)
    list(PREPEND tries ${runtimes})
  endif()
  if(static STREQUAL "REQUIRED")
    set(tries ${runtimes})
  endif()
  set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
  set(fallback "")
  foreach(try IN LISTS tries)
    string(REGEX MATCH "^([^/]*)/(.*)" try ${try})
    set(mode ${CMAKE_MATCH_1})
    set(runtime ${CMAKE_MATCH_2})
    set(_sp_compile ${hardened})
    # -pie by hand: POSITION_INDEPENDENT_CODE's would undo -static-pie.
    set(link LINKER:-z,relro,-z,now LINKER:-z,noexecstack LINKER:--gc-sections -${mode})
    list(TRANSFORM link REPLACE "^-dynamic$" "-pie")
    # The runtime's own checks, the first its headers know: libc++ 18 on has
    # hardening modes, 15 to 17 assertions, 14 and before "debug level 0".
    set(checks -D_GLIBCXX_ASSERTIONS "defined(__GLIBCXX__)")
    if(runtime STREQUAL "libc++")
      list(APPEND _sp_compile -stdlib=libc++)
      list(APPEND link -stdlib=libc++)
      set(checks -D_LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_FAST "defined(_LIBCPP_HARDENING_MODE_FAST)"
        -D_LIBCPP_ENABLE_ASSERTIONS=1 "_LIBCPP_VERSION >= 15000" -D_LIBCPP_DEBUG=0 "_LIBCPP_DEBUG_LEVEL == 1")
    endif()
    set(found OFF)
    while(checks AND NOT found)
      list(POP_FRONT checks flag test)
      _sp_has(${flag} "${test}")
      set(found ${${_sp_var}})
    endwhile()
    _sp_name(ok LINKS ${mode}_${runtime})
    _sp_links(${ok} ${link})
    if(${ok})
      break()
    elseif(NOT fallback)
      set(fallback "${mode}, ${runtime}")
    endif()
  endforeach()
  if(NOT ${ok})
    message(FATAL_ERROR "shortest-path: ${mode}, ${runtime} does not link and run (SHORTEST_PATH_STATIC="
      "${SHORTEST_PATH_STATIC}, SHORTEST_PATH_RUNTIME=${SHORTEST_PATH_RUNTIME}):\n${_sp_said}")
  endif()

  # Packed relocations in the static-pie only: a dynamic program would need
  # the loader to know them. GNU ld asks one way, lld 14 the other, and only
  # warns on what it does not know. A failure is kept: no package brings it.
  set(relocs OFF)
  foreach(flag -z,pack-relative-relocs --pack-dyn-relocs=relr --icf=all)
    _sp_name(var LINKS ${flag})
    if(NOT flag MATCHES "relocs" OR (mode STREQUAL "static-pie" AND NOT relocs))
      _sp_links(${var} ${link} LINKER:${flag} LINKER:--fatal-warnings)
      set(${var} ${${var}} CACHE INTERNAL "")
      if(${var})
        list(APPEND link LINKER:${flag})
        if(flag MATCHES "relocs")
          set(relocs ON)
          list(APPEND said "packed relocations")
        else()
          list(APPEND said "identical code folded")
        endif()
      endif()
    endif()
  endforeach()

  list(PREPEND said ${mode} ${runtime})
  set(checks ${_sp_compile})
  list(FILTER checks INCLUDE REGEX "^-D")
  list(APPEND said ${checks})
  list(JOIN said ", " said)
  # A fallback names what was missing, and where it comes from.
  if(fallback AND runtime STREQUAL "libstdc++" AND "libc++" IN_LIST runtimes)
    string(APPEND said " (no ${fallback}: Debian's libc++-dev and libc++abi-dev bring it)")
  elseif(fallback AND "${inputs}" MATCHES "-fsanitize=")
    string(APPEND said " (no ${fallback} with -fsanitize among the flags)")
  elseif(fallback)
    string(APPEND said " (no ${fallback}: it takes the static C and C++ libraries and a linker that makes one, not gold)")
  endif()
  # Unset, whatever a parent project set: ON would add -pie, OFF -no-pie.
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)
  target_compile_options(${target} PRIVATE ${_sp_compile})
  target_link_options(${target} PRIVATE ${link})
  _sp_link_order(${target} order)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND order " (cross-compiling: link-only checks)")
  elseif(CMAKE_CROSSCOMPILING)
    string(APPEND order " (cross-compiling: probes run under the emulator)")
  endif()
  message(STATUS "shortest-path: ${said}, ${order}")
  set(shortest_path_linked_static OFF PARENT_SCOPE)
  if(mode STREQUAL "static-pie")
    set(shortest_path_linked_static ON PARENT_SCOPE)
  endif()
  set(shortest_path_packed_relocs ${relocs} PARENT_SCOPE)
endfunction()
