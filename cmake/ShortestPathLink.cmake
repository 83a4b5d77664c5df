# SPDX-License-Identifier: MIT
#
# shortest_path_link(<target> [NOTE <text>]) chooses how the program is
# linked: its C++ runtime, static-pie or dynamic, packed relocations, identical
# code folding. NOTE adds what the caller chose itself to the same line.
# Each way is tried on a small probe, linked with the build's own compiler,
# flags and linker and, where this machine can run what it builds, run. It
# says in one line what it chose, and sets in the caller's scope
#   shortest_path_linked_static   ON for static-pie, OFF for dynamic
#   shortest_path_packed_relocs   ON when the probe's output had them
#
# Answers are cached with the inputs they came from, and probed again when
# these change. A fallback is probed again at every configure, so installing
# what was missing takes effect without a new build directory.

include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CMakePushCheckState)

# Cross-compiling without an emulator, what is built cannot run here.
if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
  set(_sp_runs_probes ON)
else()
  set(_sp_runs_probes OFF)
endif()

set(_sp_probe_source [[
#include <iostream>
int main() { std::cout << 444 << std::endl; }
]])

# What can change the outcome of a probe.
function(_sp_probe_inputs out)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  string(SHA1 key
    "${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};${CMAKE_CXX_COMPILER_TARGET};\
${CMAKE_CXX_FLAGS};${CMAKE_CXX_FLAGS_${type}};\
${CMAKE_EXE_LINKER_FLAGS};${CMAKE_EXE_LINKER_FLAGS_${type}};${CMAKE_LINKER};\
${CMAKE_SYSROOT};${CMAKE_CROSSCOMPILING_EMULATOR};\
${SHORTEST_PATH_STATIC};${SHORTEST_PATH_RUNTIME}")
  set(${out} ${key} PARENT_SCOPE)
endfunction()

# Little-endian unsigned integer of <size> bytes at byte <offset> of <hex>.
function(_sp_le hex offset size out)
  set(digits "")
  math(EXPR last "${offset} + ${size} - 1")
  foreach(i RANGE ${offset} ${last})
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    string(PREPEND digits "${byte}")
  endforeach()
  math(EXPR value "0x${digits}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# TRUE when the ELF64 file has a section of packed relative relocations
# (SHT_RELR): a linker may accept the request and write none.
function(_sp_has_packed_relocs file out)
  file(READ "${file}" header LIMIT 64 HEX)
  _sp_le("${header}" 40 8 shoff)
  _sp_le("${header}" 58 2 shentsize)
  _sp_le("${header}" 60 2 shnum)
  math(EXPR length "${shentsize} * ${shnum}")
  file(READ "${file}" sections OFFSET ${shoff} LIMIT ${length} HEX)
  set(found FALSE)
  math(EXPR last "${shnum} - 1")
  foreach(i RANGE ${last})
    math(EXPR type_at "${i} * ${shentsize} + 4")
    _sp_le("${sections}" ${type_at} 4 type)
    if(type EQUAL 19)
      set(found TRUE)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# TRUE when the probe links with these options and, where it can run here,
# prints 444; the linked file is left at <dir>/probe.
function(_sp_probe out dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "COMPILE;LINK")
  set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
  set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
  file(WRITE ${dir}/probe.cpp "${_sp_probe_source}")
  file(REMOVE ${dir}/probe)
  # Before cmake 3.25, try_compile leaves its answer only in the cache.
  try_compile(_sp_linked ${dir}/build SOURCES ${dir}/probe.cpp
    COMPILE_DEFINITIONS ${arg_COMPILE}
    LINK_OPTIONS ${arg_LINK}
    CXX_STANDARD 17
    COPY_FILE ${dir}/probe)
  set(ok $CACHE{_sp_linked})
  unset(_sp_linked CACHE)
  if(ok AND _sp_runs_probes)
    execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${dir}/probe
      OUTPUT_VARIABLE printed RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT printed STREQUAL "444\n")
      set(ok FALSE)
    endif()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# Options for linking with <runtime> (libc++ or libstdc++) as <mode>
# (static-pie or dynamic), hardened: full RELRO and no executable stack.
# -fPIE and -pie by hand: the -pie that POSITION_INDEPENDENT_CODE adds would
# undo -static-pie.
function(_sp_flags runtime mode compile_out link_out)
  set(compile -fPIE)
  set(link LINKER:-z,relro,-z,now LINKER:-z,noexecstack)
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

# The list: runtime, mode, relocation flag, folding flag (either flag may be
# empty), and whether all of it was the first choice.
function(_sp_choose out)
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/shortest-path-probe)
  set(first_choice TRUE)

  if(SHORTEST_PATH_RUNTIME STREQUAL "libc++" AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "shortest-path: SHORTEST_PATH_RUNTIME=libc++ needs clang++, "
      "not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(runtimes "")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT SHORTEST_PATH_RUNTIME STREQUAL "libstdc++")
    list(APPEND runtimes libc++)
  endif()
  if(NOT SHORTEST_PATH_RUNTIME STREQUAL "libc++")
    list(APPEND runtimes libstdc++)
  endif()
  set(modes "")
  string(TOUPPER "${SHORTEST_PATH_STATIC}" static)
  if(static)
    list(APPEND modes static-pie)
  endif()
  if(NOT static STREQUAL "REQUIRED")
    list(APPEND modes dynamic)
  endif()

  foreach(mode IN LISTS modes)
    foreach(runtime IN LISTS runtimes)
      _sp_flags(${runtime} ${mode} compile link)
      _sp_probe(ok ${dir} COMPILE ${compile} LINK ${link})
      if(ok)
        set(chosen ${runtime} ${mode})
        break()
      endif()
      set(first_choice FALSE)
    endforeach()
    if(ok)
      break()
    endif()
  endforeach()
  if(NOT ok)
    message(FATAL_ERROR "shortest-path: cannot link and run a program as asked "
      "(SHORTEST_PATH_STATIC=${SHORTEST_PATH_STATIC}, "
      "SHORTEST_PATH_RUNTIME=${SHORTEST_PATH_RUNTIME}) with this toolchain: "
      "it does not link (CMakeFiles/CMakeError.log has the linker's messages) or does not run")
  endif()

  # GNU ld asks one way, lld the other; either may accept a request it
  # ignores, so only the output tells.
  set(relocs "")
  foreach(flag LINKER:-z,pack-relative-relocs LINKER:--pack-dyn-relocs=relr)
    _sp_probe(ok ${dir} COMPILE ${compile} LINK ${link} ${flag})
    if(ok)
      _sp_has_packed_relocs(${dir}/probe ok)
    endif()
    if(ok)
      set(relocs ${flag})
      break()
    endif()
  endforeach()
  if(NOT relocs)
    set(first_choice FALSE)
  endif()

  # lld and gold fold identical functions; GNU ld cannot, which is no loss.
  _sp_probe(ok ${dir} COMPILE ${compile} LINK ${link} ${relocs} LINKER:--icf=all)
  set(folding "")
  if(ok)
    set(folding LINKER:--icf=all)
  endif()

  set(${out} ${chosen} "${relocs}" "${folding}" ${first_choice} PARENT_SCOPE)
endfunction()

# Each hardening flag that the compiler accepts, tried once per set of inputs.
function(_sp_hardening out)
  set(accepted "")
  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection=full)
    string(MAKE_C_IDENTIFIER "SHORTEST_PATH_PROBED_HAS${flag}" var)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_compiler_flag(${flag} ${var})
    cmake_pop_check_state()
    if(${var})
      list(APPEND accepted ${flag})
    endif()
  endforeach()
  set(${out} ${accepted} PARENT_SCOPE)
endfunction()

function(shortest_path_link target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NOTE" "")
  _sp_probe_inputs(key)
  if(NOT key STREQUAL "$CACHE{SHORTEST_PATH_PROBED_KEY}")
    get_cmake_property(cached CACHE_VARIABLES)
    list(FILTER cached INCLUDE REGEX "^SHORTEST_PATH_PROBED_")
    foreach(var IN LISTS cached)
      unset(${var} CACHE)
    endforeach()
    set(SHORTEST_PATH_PROBED_KEY ${key} CACHE INTERNAL "inputs of the cached probe answers")
  endif()
  if(DEFINED CACHE{SHORTEST_PATH_PROBED_CHOICE})
    set(choice "$CACHE{SHORTEST_PATH_PROBED_CHOICE}")
  else()
    _sp_choose(choice)
    list(GET choice 4 first_choice)
    if(first_choice)
      set(SHORTEST_PATH_PROBED_CHOICE "${choice}" CACHE INTERNAL "how the program links")
    endif()
  endif()
  list(GET choice 0 runtime)
  list(GET choice 1 mode)
  list(GET choice 2 relocs)
  list(GET choice 3 folding)
  _sp_hardening(hardening)

  _sp_flags(${runtime} ${mode} compile link)
  target_compile_options(${target} PRIVATE ${compile} ${hardening})
  target_link_options(${target} PRIVATE ${link} ${relocs} ${folding})

  set(said "${mode}, ${runtime}")
  if(relocs)
    string(APPEND said ", packed relocations")
  else()
    string(APPEND said ", no packed relocations")
  endif()
  if(folding)
    string(APPEND said ", identical code folded")
  endif()
  if(arg_NOTE)
    string(APPEND said ", ${arg_NOTE}")
  endif()
  # A fallback says what would have given the first choice.
  if(runtime STREQUAL "libstdc++" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"
     AND SHORTEST_PATH_RUNTIME STREQUAL "auto")
    string(APPEND said " (libc++ does not link and run here: Debian's libc++-dev and "
      "libc++abi-dev bring it, Fedora's libcxx-devel and libcxx-static)")
  endif()
  if(mode STREQUAL "dynamic" AND SHORTEST_PATH_STATIC AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    string(APPEND said " (static-pie does not link and run with -fsanitize among the flags)")
  elseif(mode STREQUAL "dynamic" AND SHORTEST_PATH_STATIC)
    string(APPEND said " (static-pie does not link and run with this toolchain: it takes a linker "
      "that makes one, not gold, and the static C and C++ libraries; Debian: g++ brings them, "
      "libc++-dev and libc++abi-dev libc++'s; Fedora: glibc-static, libstdc++-static)")
  endif()
  if(NOT _sp_runs_probes)
    string(APPEND said " (cross-compiling: link-only checks)")
  endif()
  message(STATUS "shortest-path: ${said}")

  if(mode STREQUAL "static-pie")
    set(shortest_path_linked_static ON PARENT_SCOPE)
  else()
    set(shortest_path_linked_static OFF PARENT_SCOPE)
  endif()
  if(relocs)
    set(shortest_path_packed_relocs ON PARENT_SCOPE)
  else()
    set(shortest_path_packed_relocs OFF PARENT_SCOPE)
  endif()
endfunction()
