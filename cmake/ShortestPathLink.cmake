# SPDX-License-Identifier: MIT
#
# shortest_path_link(<target> [NOTE <text>]) links <target> to start as
# cheaply as the toolchain allows, each configuration as its own flags allow:
# the C++ runtime, static-pie or dynamic, packed relocations, identical code
# folding, and the hardening that fits; NOTE adds what the caller chose itself
# to the configure line. Each way is tried on a small probe built with
# the configuration's compiler, flags and linker and, where what is built can
# run here (natively, or under CMAKE_CROSSCOMPILING_EMULATOR), run: a link
# that builds but cannot start is no choice. Configure says in one line what
# it chose. It sets in the caller's scope, as generator expressions that give
# ON or OFF for the configuration being built,
#   shortest_path_linked_static   static-pie
#   shortest_path_packed_relocs   packed relative relocations
#
# Answers are cached under a hash of the inputs they came from, this file
# among them. A fallback is probed again at every configure, so that
# installing what was missing takes effect without a new build directory.

include_guard(GLOBAL)

file(SHA1 "${CMAKE_CURRENT_LIST_FILE}" _sp_module_hash)

# Link options taken where the probe links and runs with them, each followed
# by what configure calls it. lld and gold fold identical functions; GNU ld
# cannot, which is no loss.
set(_sp_optional_links
  LINKER:--icf=all "identical code folded")

set(_sp_program [[
#include <iostream>
int main() { std::cout << 444 << std::endl; }
]])

# Each runtime's own checks, the first whose headers know it: libc++ 18 on
# has hardening modes, 15 to 17 assertions, 14 and before "debug level 0".
set(_sp_libcxx_checks
  "-D_LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_FAST"
  "#if !defined(_LIBCPP_HARDENING_MODE_FAST)\n#error\n#endif"
  "-D_LIBCPP_ENABLE_ASSERTIONS=1"
  "#if _LIBCPP_VERSION < 15000 || defined(_LIBCPP_HARDENING_MODE_FAST)\n#error\n#endif"
  "-D_LIBCPP_DEBUG=0"
  "#if _LIBCPP_DEBUG_LEVEL != 1\n#error\n#endif")
set(_sp_libstdcxx_checks
  "-D_GLIBCXX_ASSERTIONS"
  "#if !defined(__GLIBCXX__)\n#error\n#endif")

# Builds a probe for <config> and, unless COMPILE_ONLY, runs it where it can
# run here. <ok> is TRUE when it built and, run, printed 444; <why> is what
# failed in the toolchain's or the probe's own words, or what they said.
function(_sp_probe ok why config)
  cmake_parse_arguments(PARSE_ARGV 3 arg "COMPILE_ONLY" "SOURCE" "COMPILE;LINK")
  set(dir ${PROJECT_BINARY_DIR}/CMakeFiles/shortest-path-probe)
  set(CMAKE_TRY_COMPILE_CONFIGURATION "${config}")
  set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
  set(source "${_sp_program}")
  if(arg_COMPILE_ONLY)
    # Light, since only the compiler's words matter; stdio for glibc's.
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    set(source "#include <cstdio>\n${arg_SOURCE}\nint main() { std::puts(\"444\"); }\n")
  endif()
  # try_compile passes on the configuration's compile flags, but neither its
  # link flags nor, to a multi-configuration generator, the configuration.
  string(TOUPPER "${config}" type)
  separate_arguments(link UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS_${type}}")
  file(WRITE ${dir}/probe.cpp "${source}")
  file(REMOVE ${dir}/probe)
  try_compile(_sp_built ${dir}/build SOURCES ${dir}/probe.cpp
    CMAKE_FLAGS "-DCMAKE_CONFIGURATION_TYPES=${config}"
    COMPILE_DEFINITIONS ${arg_COMPILE}
    LINK_OPTIONS ${link} ${arg_LINK}
    CXX_STANDARD 17
    OUTPUT_VARIABLE log
    COPY_FILE ${dir}/probe)
  # Before cmake 3.25, try_compile leaves its answer only in the cache.
  set(built $CACHE{_sp_built})
  unset(_sp_built CACHE)
  # The compiler's and linker's words, without the build tool's.
  string(REPLACE ";" "," lines "${log}")
  string(REPLACE "\n" ";" lines "${lines}")
  list(FILTER lines EXCLUDE REGEX "cmTC_|^Change Dir|^Run Build Command|^ninja: build stopped|make(\\[[0-9]+\\])?:|^ *$")
  list(JOIN lines "\n" words)
  if(NOT built)
    # Ninja and make each name the output they failed to make.
    if(log MATCHES "(FAILED: |\\*\\*\\* \\[)[^\n]*\\.cpp\\.o")
      set(${why} "did not compile: ${words}" PARENT_SCOPE)
    else()
      set(${why} "did not link: ${words}" PARENT_SCOPE)
    endif()
    set(${ok} FALSE PARENT_SCOPE)
    return()
  endif()
  set(${why} "${words}" PARENT_SCOPE)
  set(${ok} TRUE PARENT_SCOPE)
  if(arg_COMPILE_ONLY OR (CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR))
    return()
  endif()
  set(runner "")
  if(CMAKE_CROSSCOMPILING)
    set(runner ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  execute_process(COMMAND ${runner} ${dir}/probe TIMEOUT 30
    OUTPUT_VARIABLE printed ERROR_VARIABLE said RESULT_VARIABLE status)
  string(STRIP "${said}" said)
  if(status MATCHES "^[0-9]+$")
    set(status "exit status ${status}")
  endif()
  if(said)
    string(PREPEND said ": ")
  endif()
  if(NOT status STREQUAL "exit status 0")
    set(${why} "did not run: ${status}${said}" PARENT_SCOPE)
    set(${ok} FALSE PARENT_SCOPE)
  elseif(NOT printed STREQUAL "444\n")
    set(${why} "did not run as built: printed \"${printed}\", not 444${said}" PARENT_SCOPE)
    set(${ok} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Of <flags>, those the compiler takes for <config> without a word about
# them: together if it can, else each on its own.
function(_sp_accepted out config)
  _sp_probe(ok words "${config}" COMPILE_ONLY COMPILE ${ARGN})
  set(accepted "")
  foreach(flag IN LISTS ARGN)
    if(NOT ok)
      _sp_probe(alone words "${config}" COMPILE_ONLY COMPILE ${flag})
      if(NOT alone)
        continue()
      endif()
    endif()
    string(FIND "${words}" "${flag}" at)
    if(at EQUAL -1)
      list(APPEND accepted ${flag})
    endif()
  endforeach()
  set(${out} ${accepted} PARENT_SCOPE)
endfunction()

# The checks of the C++ <runtime> that its headers know, as compile options.
function(_sp_runtime_checks out config runtime compile)
  set(${out} "" PARENT_SCOPE)
  string(REPLACE "+" "x" name ${runtime})
  set(checks ${_sp_${name}_checks})
  while(checks)
    list(POP_FRONT checks flag test)
    _sp_probe(ok words "${config}" COMPILE_ONLY SOURCE "${test}"
      COMPILE ${compile} ${flag})
    if(ok)
      set(${out} ${flag} PARENT_SCOPE)
      return()
    endif()
  endwhile()
endfunction()

# Options for linking with <runtime> as <mode>, hardened: full RELRO and no
# executable stack. -fPIE and -pie are given here, and not by the target's
# POSITION_INDEPENDENT_CODE, whose -pie would undo -static-pie.
function(_sp_flags runtime mode compile_out link_out)
  set(compile -fPIE)
  set(link LINKER:-z,relro,-z,now LINKER:-z,noexecstack LINKER:--gc-sections)
  if(mode STREQUAL "static-pie")
    list(APPEND link -static-pie)
  else()
    list(APPEND link -pie)
  endif()
  if(runtime STREQUAL "libc++")
    list(APPEND compile -stdlib=libc++)
    list(APPEND link -stdlib=libc++)
  endif()
  set(${compile_out} ${compile} PARENT_SCOPE)
  set(${link_out} ${link} PARENT_SCOPE)
endfunction()

# How <config> links, as a list of keywords and values: MODE, RUNTIME,
# RELOCS (ON or OFF), FIRST (TRUE when all of it was the first choice),
# SAID, then COMPILE and LINK options.
function(_sp_choose out config)
  set(runtimes "")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT SHORTEST_PATH_RUNTIME STREQUAL "libstdc++")
    list(APPEND runtimes libc++)
  endif()
  if(NOT SHORTEST_PATH_RUNTIME STREQUAL "libc++")
    list(APPEND runtimes libstdc++)
  endif()
  string(TOUPPER "${SHORTEST_PATH_STATIC}" static)
  set(modes "")
  if(static)
    list(APPEND modes static-pie)
  endif()
  if(NOT static STREQUAL "REQUIRED")
    list(APPEND modes dynamic)
  endif()

  set(wanted -fstack-protector-strong -fstack-clash-protection -fcf-protection=full)
  _sp_accepted(hardening "${config}" ${wanted})
  set(hardening_said "")
  foreach(flag IN LISTS wanted)
    if(NOT flag IN_LIST hardening)
      list(APPEND hardening_said "without ${flag}")
    endif()
  endforeach()
  # glibc fortifies only optimised code, and says nothing of the rest. One
  # option, so that nothing can reorder the -U that undoes a compiler's own.
  set(fortify -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3)
  _sp_probe(ok words "${config}" COMPILE_ONLY COMPILE ${fortify}
    SOURCE "#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 1\n#error\n#endif")
  if(ok)
    list(APPEND hardening ${fortify})
    list(APPEND hardening_said fortified)
  endif()

  set(first TRUE)
  set(failed "")
  foreach(mode IN LISTS modes)
    foreach(runtime IN LISTS runtimes)
      _sp_flags(${runtime} ${mode} compile link)
      if(NOT DEFINED checks_${runtime})
        _sp_runtime_checks(checks_${runtime} "${config}" ${runtime} "${compile}")
      endif()
      list(APPEND compile ${hardening} ${checks_${runtime}})
      _sp_probe(ok why "${config}" COMPILE ${compile} LINK ${link})
      if(ok)
        set(chosen ${mode} ${runtime})
        break()
      endif()
      # Indented, so that cmake prints the toolchain's words as they are.
      string(REPLACE "\n" "\n    " words "${why}")
      string(APPEND failed "\n  ${mode}, ${runtime}: ${words}")
      if(first)
        string(REGEX REPLACE "\n.*" "" line "${why}")
        set(fallback "(${mode}, ${runtime}: ${line})")
        set(first FALSE)
      endif()
    endforeach()
    if(ok)
      break()
    endif()
  endforeach()
  if(NOT ok)
    message(FATAL_ERROR "shortest-path: no probe both builds and runs as asked "
      "(SHORTEST_PATH_STATIC=${SHORTEST_PATH_STATIC}, "
      "SHORTEST_PATH_RUNTIME=${SHORTEST_PATH_RUNTIME}) in configuration "
      "\"${config}\" with this toolchain:${failed}")
  endif()
  list(GET chosen 0 mode)
  list(GET chosen 1 runtime)
  set(said ${mode} ${runtime})

  # GNU ld asks one way, lld the other; either may take a request it
  # ignores, so only the output tells.
  set(relocs OFF)
  if(CMAKE_READELF)
    foreach(flag LINKER:-z,pack-relative-relocs LINKER:--pack-dyn-relocs=relr)
      _sp_probe(ok why "${config}" COMPILE ${compile} LINK ${link} ${flag})
      if(ok)
        execute_process(COMMAND ${CMAKE_READELF} -dW
          ${PROJECT_BINARY_DIR}/CMakeFiles/shortest-path-probe/probe
          OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
        if(status EQUAL 0 AND dynamic MATCHES "\\(RELR\\)")
          list(APPEND link ${flag})
          set(relocs ON)
          break()
        endif()
        set(why "linked, without packed relocations")
      endif()
      message(VERBOSE "shortest-path: ${config}: ${flag}: ${why}")
    endforeach()
  endif()
  if(relocs)
    list(APPEND said "packed relocations")
  elseif(CMAKE_READELF)
    list(APPEND said "no packed relocations")
    set(first FALSE)
  else()
    list(APPEND said "no packed relocations (no readelf to see them)")
    set(first FALSE)
  endif()

  set(optional ${_sp_optional_links})
  while(optional)
    list(POP_FRONT optional flag what)
    _sp_probe(ok why "${config}" COMPILE ${compile} LINK ${link} ${flag})
    if(ok)
      list(APPEND link ${flag})
      list(APPEND said "${what}")
    else()
      message(VERBOSE "shortest-path: ${config}: ${flag}: ${why}")
    endif()
  endwhile()

  list(APPEND said ${checks_${runtime}} ${hardening_said})
  list(JOIN said ", " said)
  if(NOT first AND fallback)
    string(APPEND said " ${fallback}")
  endif()
  # A fallback says what would have given the first choice.
  if(runtime STREQUAL "libstdc++" AND "libc++" IN_LIST runtimes)
    string(APPEND said " (libc++ does not link and run here: Debian's libc++-dev and "
      "libc++abi-dev bring it, Fedora's libcxx-devel and libcxx-static)")
  endif()
  if(mode STREQUAL "dynamic" AND static AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    string(APPEND said " (static-pie does not link and run with -fsanitize among the flags)")
  elseif(mode STREQUAL "dynamic" AND static)
    string(APPEND said " (static-pie does not link and run with this toolchain: it takes a linker "
      "that makes one, not gold, and the static C and C++ libraries; Debian: g++ brings them, "
      "libc++-dev and libc++abi-dev libc++'s; Fedora: glibc-static, libstdc++-static)")
  endif()
  string(REPLACE ";" "," said "${said}")
  set(${out} MODE ${mode} RUNTIME ${runtime} RELOCS ${relocs} FIRST ${first} SAID "${said}"
    COMPILE ${compile} LINK ${link} PARENT_SCOPE)
endfunction()

# The answer for <config>: cached, made earlier in this configure, or probed.
function(_sp_answer out key_out config)
  string(TOUPPER "${config}" type)
  string(SHA1 key "${_sp_module_hash};${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};\
${CMAKE_CXX_COMPILER_TARGET};${CMAKE_CXX_COMPILER_EXTERNAL_TOOLCHAIN};${CMAKE_SYSROOT};\
${CMAKE_CXX_FLAGS};${CMAKE_CXX_FLAGS_${type}};${CMAKE_CXX_STANDARD_LIBRARIES};\
${CMAKE_EXE_LINKER_FLAGS};${CMAKE_EXE_LINKER_FLAGS_${type}};${CMAKE_LINKER};${CMAKE_READELF};\
${CMAKE_CROSSCOMPILING};${CMAKE_CROSSCOMPILING_EMULATOR};\
${SHORTEST_PATH_STATIC};${SHORTEST_PATH_RUNTIME}")
  set(${key_out} ${key} PARENT_SCOPE)
  if(DEFINED CACHE{SHORTEST_PATH_PROBED_${key}})
    set(${out} "$CACHE{SHORTEST_PATH_PROBED_${key}}" PARENT_SCOPE)
    return()
  endif()
  get_property(answer GLOBAL PROPERTY _sp_answer_${key})
  if(NOT answer)
    message(VERBOSE "shortest-path: probing the link for configuration \"${config}\"")
    _sp_choose(answer "${config}")
    set_property(GLOBAL PROPERTY _sp_answer_${key} "${answer}")
    cmake_parse_arguments(a "" "FIRST" "" ${answer})
    if(a_FIRST)
      set(SHORTEST_PATH_PROBED_${key} "${answer}" CACHE INTERNAL "how the program links")
    endif()
  endif()
  set(${out} "${answer}" PARENT_SCOPE)
endfunction()

function(shortest_path_link target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NOTE" "")
  if(SHORTEST_PATH_RUNTIME STREQUAL "libc++" AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "shortest-path: SHORTEST_PATH_RUNTIME=libc++ needs clang++, "
      "not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # One pass for a single-configuration generator, its build type maybe empty.
  get_property(multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
  else()
    set(configs the-one)
  endif()
  # Unset, whatever a parent project set: ON would add -pie, OFF -no-pie.
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)

  set(keys "")
  set(static "")
  set(packed "")
  set(line "")
  foreach(config IN LISTS configs)
    if(NOT multi)
      set(config "${CMAKE_BUILD_TYPE}")
    endif()
    _sp_answer(answer key "${config}")
    list(APPEND keys ${key})
    cmake_parse_arguments(a "" "MODE;RUNTIME;RELOCS;FIRST;SAID" "COMPILE;LINK" ${answer})
    if(a_MODE STREQUAL "static-pie")
      set(on_static ON)
    else()
      set(on_static OFF)
    endif()
    if(multi)
      # Each option, and each fact, for its own configuration only.
      foreach(list IN ITEMS a_COMPILE a_LINK)
        list(TRANSFORM ${list} PREPEND "$<$<CONFIG:${config}>:")
        list(TRANSFORM ${list} APPEND ">")
      endforeach()
      string(APPEND static "$<$<CONFIG:${config}>:${on_static}>")
      string(APPEND packed "$<$<CONFIG:${config}>:${a_RELOCS}>")
      list(APPEND line "${config}: ${a_SAID}")
    else()
      set(static ${on_static})
      set(packed ${a_RELOCS})
      set(line "${a_SAID}")
    endif()
    target_compile_options(${target} PRIVATE ${a_COMPILE})
    target_link_options(${target} PRIVATE ${a_LINK})
  endforeach()
  list(JOIN line "; " line)
  if(arg_NOTE AND multi)
    string(APPEND line "; ${arg_NOTE}")
  elseif(arg_NOTE)
    string(APPEND line ", ${arg_NOTE}")
  endif()

  # Answers for inputs no longer in use would only pile up.
  get_cmake_property(cached CACHE_VARIABLES)
  list(FILTER cached INCLUDE REGEX "^SHORTEST_PATH_PROBED_")
  foreach(var IN LISTS cached)
    string(REGEX REPLACE "^SHORTEST_PATH_PROBED_" "" key ${var})
    if(NOT key IN_LIST keys)
      unset(${var} CACHE)
    endif()
  endforeach()

  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND line " (cross-compiling: link-only checks)")
  elseif(CMAKE_CROSSCOMPILING)
    string(APPEND line " (cross-compiling: run under the emulator)")
  endif()
  get_property(said GLOBAL PROPERTY _sp_said)
  if(NOT said STREQUAL line)
    message(STATUS "shortest-path: ${line}")
    set_property(GLOBAL PROPERTY _sp_said "${line}")
  endif()
  set(shortest_path_linked_static "${static}" PARENT_SCOPE)
  set(shortest_path_packed_relocs "${packed}" PARENT_SCOPE)
endfunction()
