# SPDX-License-Identifier: MIT
#
# shortest_path_link(<target>) links <target> to start as cheaply as the
# toolchain allows: static-pie, libc++ with clang++, packed relocations, no
# demangler and identical code folding where they link and run, the hardening
# flags and the C++ runtime's own checks where the compiler takes them, and
# with lld the functions and data a run touches together
# (cmake/link-order.txt). Each configuration is probed with its own flags; a
# probe is run, under CMAKE_CROSSCOMPILING_EMULATOR when cross-compiling, and
# only linked when there is none. Configure says in one line what it chose.
# Sets, in the caller's scope, ON or OFF (per configuration, with a
# multi-config generator):
#   shortest_path_linked_static   shortest_path_packed_relocs
# The answers are cached under a key of what they depend on, in their names.

include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckCXXSourceRuns)
include(CheckLinkerFlag)

file(SHA1 ${CMAKE_CURRENT_LIST_FILE} _sp_self)
set(_sp_order ${CMAKE_CURRENT_LIST_DIR}/link-order.txt)
set(_sp_no_demangle ${CMAKE_CURRENT_LIST_DIR}/no-demangle.cpp)
set(_sp_source "#include <iostream>\nint main() { std::cout << 444 << std::endl; return !std::cout; }\n")
# Each runtime's own checks, the first its headers know: libc++ 18 on has
# hardening modes, 15 to 17 assertions, 14 and before "debug level 0".
set(_sp_checks_libcxx
  -D_LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_FAST "defined(_LIBCPP_HARDENING_MODE_FAST)"
  -D_LIBCPP_ENABLE_ASSERTIONS=1 "_LIBCPP_VERSION >= 15000"
  -D_LIBCPP_DEBUG=0 "_LIBCPP_DEBUG_LEVEL == 1")
set(_sp_checks_libstdcxx -D_GLIBCXX_ASSERTIONS "defined(__GLIBCXX__)")

# The probe with CMAKE_REQUIRED_*: run where it can run here, else linked.
macro(_sp_probe var source)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    check_cxx_source_compiles("${source}" ${var})
  else()
    check_cxx_source_runs("${source}" ${var})
  endif()
endmacro()

# The toolchain's own words on why the last probe failed: its compiler's and
# linker's, or how the probe ended.
function(_sp_words out)
  set(dir ${PROJECT_BINARY_DIR}/CMakeFiles/shortest-path-probe)
  file(WRITE ${dir}/probe.cpp "${_sp_source}")
  try_compile(built ${dir}/build SOURCES ${dir}/probe.cpp
    COMPILE_DEFINITIONS ${CMAKE_REQUIRED_DEFINITIONS} LINK_OPTIONS ${CMAKE_REQUIRED_LINK_OPTIONS}
    OUTPUT_VARIABLE log COPY_FILE ${dir}/probe)
  string(REGEX MATCHALL "[^\n]*(error|warning|undefined|cannot|unrecognized)[^\n]*" words "${log}")
  list(JOIN words "\n" words)
  if(built)
    set(run ${dir}/probe)
    if(CMAKE_CROSSCOMPILING)
      set(run ${CMAKE_CROSSCOMPILING_EMULATOR} ${run})
    endif()
    execute_process(COMMAND ${run} RESULT_VARIABLE status ERROR_VARIABLE said OUTPUT_QUIET)
    if(status MATCHES "^[0-9]+$")
      set(status "exit status ${status}")
    endif()
    string(STRIP "${said}" said)
    if(said)
      string(PREPEND said ": ")
    endif()
    set(words "did not run: ${status}${said}")
  endif()
  string(STRIP "${words}" words)
  set(${out} "${words}" PARENT_SCOPE)
endfunction()

# How <config> links, as MODE, RUNTIME, RELOCS and SAID, then the COMPILE and
# LINK options, into <out>.
function(_sp_choose out config)
  string(TOUPPER "${config}" type)
  string(SHA1 key "${_sp_self};${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};\
${CMAKE_CXX_COMPILER_TARGET};${CMAKE_SYSROOT};${CMAKE_CXX_FLAGS};${CMAKE_CXX_FLAGS_${type}};\
${CMAKE_EXE_LINKER_FLAGS};${CMAKE_EXE_LINKER_FLAGS_${type}};${CMAKE_LINKER};${CMAKE_LINKER_TYPE};\
${CMAKE_CROSSCOMPILING_EMULATOR};${SHORTEST_PATH_STATIC};${SHORTEST_PATH_RUNTIME}")
  string(SUBSTRING ${key} 0 10 key)
  set(v SHORTEST_PATH_${type}_${key})
  if(NOT DEFINED CACHE{${v}_hardened})
    message(VERBOSE "shortest-path: probing the link of \"${config}\"")
  endif()
  set(said "")
  set(fallback "")
  set(CMAKE_TRY_COMPILE_CONFIGURATION "${config}")
  set(CMAKE_REQUIRED_QUIET ON)
  # try_compile passes on the configuration's compile flags, not its link flags.
  separate_arguments(config_link UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS_${type}}")

  # What only compiles needs no link.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(hardening -fstack-protector-strong -fstack-clash-protection -fcf-protection=full)
  string(REPLACE ";" " " all "${hardening}")
  check_cxx_compiler_flag("${all}" ${v}_hardened)
  if(NOT ${v}_hardened)
    foreach(flag IN LISTS hardening)
      string(MAKE_C_IDENTIFIER "${v}${flag}" var)
      check_cxx_compiler_flag(${flag} ${var})
      if(NOT ${var})
        list(REMOVE_ITEM hardening ${flag})
        list(APPEND said "without ${flag}")
      endif()
    endforeach()
  endif()
  # glibc fortifies only optimised code. One option, so that nothing can
  # reorder the -U that undoes a compiler's own.
  set(CMAKE_REQUIRED_DEFINITIONS -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3)
  check_cxx_source_compiles("#include <cstdio>\n#if __USE_FORTIFY_LEVEL < 1\n#error\n#endif\nint main() {}"
    ${v}_fortified)
  if(${v}_fortified)
    list(APPEND hardening ${CMAKE_REQUIRED_DEFINITIONS})
    list(APPEND said fortified)
  endif()

  set(runtimes ${SHORTEST_PATH_RUNTIME})
  if(SHORTEST_PATH_RUNTIME STREQUAL "auto")
    set(runtimes libstdc++)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      set(runtimes libc++ libstdc++)
    endif()
  endif()
  string(TOUPPER "${SHORTEST_PATH_STATIC}" static)
  set(modes static-pie dynamic)
  if(NOT static)
    set(modes dynamic)
  elseif(static STREQUAL "REQUIRED")
    set(modes static-pie)
  endif()
  # -fPIE and -pie by hand: POSITION_INDEPENDENT_CODE's -pie would undo -static-pie.
  set(base_link ${config_link} LINKER:-z,relro,-z,now LINKER:-z,noexecstack LINKER:--gc-sections)
  foreach(mode IN LISTS modes)
    foreach(runtime IN LISTS runtimes)
      string(REPLACE "+" "x" id "${runtime}")
      set(tried ${mode} ${runtime}) # kept: foreach restores its variables
      set(compile -fPIE ${hardening})
      set(link ${base_link} -static-pie)
      if(mode STREQUAL "dynamic")
        set(link ${base_link} -pie)
      endif()
      if(runtime STREQUAL "libc++")
        list(APPEND compile -stdlib=libc++)
        list(APPEND link -stdlib=libc++)
      endif()
      set(checks ${_sp_checks_${id}})
      set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
      while(checks)
        list(POP_FRONT checks flag test)
        set(CMAKE_REQUIRED_DEFINITIONS ${compile} ${flag})
        string(MAKE_C_IDENTIFIER "${v}${flag}" var)
        check_cxx_source_compiles("#include <cstdio>\n#if !(${test})\n#error\n#endif\nint main() {}" ${var})
        if(${var})
          list(APPEND compile ${flag})
          break()
        endif()
      endwhile()
      set(CMAKE_REQUIRED_DEFINITIONS ${compile})
      set(CMAKE_REQUIRED_LINK_OPTIONS ${link})
      set(ok ${v}_${mode}_${id})
      _sp_probe(${ok} "${_sp_source}")
      if(${ok})
        break()
      endif()
      # A failure is not kept, so that installing what was missing takes effect.
      unset(${ok} CACHE)
      if(NOT fallback)
        set(fallback "${mode}, ${runtime}")
      endif()
    endforeach()
    if(${ok})
      break()
    endif()
  endforeach()
  list(GET tried 0 mode)
  list(GET tried 1 runtime)
  if(NOT ${ok})
    _sp_words(words)
    message(FATAL_ERROR "shortest-path: ${config}: ${mode}, ${runtime} does not link and run "
      "(SHORTEST_PATH_STATIC=${SHORTEST_PATH_STATIC}, SHORTEST_PATH_RUNTIME=${SHORTEST_PATH_RUNTIME}):\n"
      "${words}")
  endif()
  list(PREPEND said ${mode} ${runtime})

  # Packed relocations in the static-pie only: a dynamic program would need
  # the loader to know them. GNU ld asks one way, lld the other; lld 14 only
  # warns on what it does not know. libc++abi's demangler serves only to name
  # an uncaught exception's type, and its tables would be relocated at every
  # start (4 faults, 6,600 instructions): the name comes mangled instead. One
  # probe runs with both.
  set(relocs OFF)
  set(demangler ON)
  if(mode STREQUAL "static-pie")
    set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
    set(packing "")
    foreach(flag -z,pack-relative-relocs --pack-dyn-relocs=relr)
      string(MAKE_C_IDENTIFIER "${v}${flag}" var)
      check_linker_flag(CXX "LINKER:${flag};LINKER:--fatal-warnings" ${var})
      if(${var})
        set(packing LINKER:${flag})
        break()
      endif()
    endforeach()
    set(source "${_sp_source}")
    if(runtime STREQUAL "libc++")
      file(READ ${_sp_no_demangle} stub)
      string(APPEND source "${stub}")
    endif()
    set(CMAKE_REQUIRED_LINK_OPTIONS ${link} ${packing})
    _sp_probe(${v}_lean "${source}")
    if(${v}_lean AND packing)
      list(APPEND link ${packing})
      list(APPEND said "packed relocations")
      set(relocs ON)
    endif()
    if(${v}_lean AND runtime STREQUAL "libc++")
      set(demangler OFF)
      list(APPEND said "no demangler")
    endif()
  endif()
  set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
  check_linker_flag(CXX "LINKER:--icf=all;LINKER:--fatal-warnings" ${v}_icf)
  if(${v}_icf)
    list(APPEND link LINKER:--icf=all)
    list(APPEND said "identical code folded")
  endif()
  list(APPEND said ${compile})
  list(FILTER said EXCLUDE REGEX "^-f|^-Wp|^-stdlib")
  list(JOIN said ", " said)
  # A fallback names what was missing, and where it comes from.
  if(fallback AND runtime STREQUAL "libstdc++" AND "libc++" IN_LIST runtimes)
    string(APPEND said " (no ${fallback}: Debian's libc++-dev and libc++abi-dev bring it)")
  elseif(fallback AND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}" MATCHES "-fsanitize=")
    string(APPEND said " (no ${fallback} with -fsanitize among the flags)")
  elseif(fallback)
    string(APPEND said " (no ${fallback}: it takes the static C and C++ libraries and a linker that "
      "makes one, not gold)")
  endif()
  set(${out} MODE ${mode} RUNTIME ${runtime} RELOCS ${relocs} DEMANGLER ${demangler} SAID "${said}"
    COMPILE ${compile} LINK ${link} PARENT_SCOPE)
endfunction()

# With lld, start-up's functions and data first, from the part of
# cmake/link-order.txt made with this toolchain, else all its parts; written
# beside <target> as <target>.order, headed by the toolchain, for
# bench/link-order.sh.
function(_sp_link_order target note)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_sp_order})
  separate_arguments(flags NATIVE_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -Wl,--version
    OUTPUT_VARIABLE linker ERROR_QUIET)
  if(NOT linker MATCHES "LLD ([0-9.]+)")
    set(${note} "start-up not laid out (the linker is not lld)" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE libc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(TOLOWER "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}" toolchain)
  string(APPEND toolchain ", lld ${CMAKE_MATCH_1}, ${libc}")
  set(heading "# made with: ${toolchain}")
  file(READ ${_sp_order} text)
  string(FIND "${text}" "${heading}\n" at)
  if(at EQUAL -1)
    string(REGEX REPLACE "#[^\n]*\n" "" names "${text}")
    set(${note} "start-up laid out by other toolchains' lists (none made with ${toolchain}: \
bench/link-order.sh makes one)" PARENT_SCOPE)
  else()
    string(SUBSTRING "${text}" ${at} -1 text)
    string(REGEX MATCH "\n[^#]*" names "${text}")
    set(${note} "start-up laid out (the link order made with ${toolchain})" PARENT_SCOPE)
  endif()
  string(STRIP "${names}" names)
  set(applied ${CMAKE_CURRENT_BINARY_DIR}/${target}.order)
  # Written only when changed, so that configuring links nothing again.
  file(CONFIGURE OUTPUT ${applied} CONTENT "${heading}\n${names}\n" @ONLY)
  target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${applied}
    LINKER:--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${applied})
endfunction()

function(shortest_path_link target)
  if(SHORTEST_PATH_RUNTIME STREQUAL "libc++" AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "shortest-path: SHORTEST_PATH_RUNTIME=libc++ needs clang++, "
      "not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # Unset, whatever a parent project set: ON would add -pie, OFF -no-pie.
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)
  get_property(multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  set(static "")
  set(packed "")
  set(demangler "")
  set(saids "")
  set(line "")
  set(configs the-one) # whose build type may be empty
  if(multi)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
  endif()
  foreach(config IN LISTS configs)
    if(NOT multi)
      set(config "${CMAKE_BUILD_TYPE}")
    endif()
    _sp_choose(answer "${config}")
    cmake_parse_arguments(a "" "MODE;RUNTIME;RELOCS;DEMANGLER;SAID" "COMPILE;LINK" ${answer})
    set(on OFF)
    if(a_MODE STREQUAL "static-pie")
      set(on ON)
    endif()
    if(multi) # each option, and each fact, for its own configuration only
      foreach(list IN ITEMS a_COMPILE a_LINK)
        list(TRANSFORM ${list} PREPEND "$<$<CONFIG:${config}>:")
        list(TRANSFORM ${list} APPEND ">")
      endforeach()
      string(APPEND static "$<$<CONFIG:${config}>:${on}>")
      string(APPEND packed "$<$<CONFIG:${config}>:${a_RELOCS}>")
      # Configurations that link alike are named together.
      string(MAKE_C_IDENTIFIER "${a_SAID}" id)
      if(NOT DEFINED configs_${id})
        list(APPEND saids "${a_SAID}")
      endif()
      list(APPEND configs_${id} ${config})
    else()
      set(static ${on})
      set(packed ${a_RELOCS})
      set(line "${a_SAID}")
    endif()
    list(APPEND demangler ${a_DEMANGLER})
    target_compile_options(${target} PRIVATE ${a_COMPILE})
    target_link_options(${target} PRIVATE ${a_LINK})
  endforeach()
  foreach(said IN LISTS saids)
    string(MAKE_C_IDENTIFIER "${said}" id)
    list(JOIN configs_${id} ", " names)
    list(APPEND line "${names}: ${said}")
  endforeach()
  list(JOIN line "; " line)
  # A source for every configuration or none: copies of the program take its sources.
  if("ON" IN_LIST demangler)
    string(REPLACE ", no demangler" "" line "${line}")
  else()
    target_sources(${target} PRIVATE ${_sp_no_demangle})
  endif()
  _sp_link_order(${target} order)
  if(multi)
    string(APPEND line ";")
  else()
    string(APPEND line ",")
  endif()
  string(APPEND line " ${order}")
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND line " (cross-compiling: link-only checks)")
  elseif(CMAKE_CROSSCOMPILING)
    string(APPEND line " (cross-compiling: probes run under the emulator)")
  endif()
  message(STATUS "shortest-path: ${line}")
  set(shortest_path_linked_static "${static}" PARENT_SCOPE)
  set(shortest_path_packed_relocs "${packed}" PARENT_SCOPE)
endfunction()
