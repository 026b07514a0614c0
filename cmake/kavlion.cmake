# Shared build settings for both targets.

set(KAVLION_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC warns of anonymous-namespace types only when they come from an included file, as
  # every source of a unity build does.
  list(APPEND KAVLION_WARNINGS -Wno-subobject-linkage)
endif()

if(WIN32)
  # Header-only libraries come from a staging folder that links only their own
  # include folders, so the cross compiler never sees the host's system headers.
  set(KAVLION_STAGING "${CMAKE_BINARY_DIR}/staging/include")
  file(MAKE_DIRECTORY "${KAVLION_STAGING}")
  foreach(entry asio asio.hpp nlohmann fmt boost)
    if(NOT EXISTS "/usr/include/${entry}")
      message(FATAL_ERROR "/usr/include/${entry} is missing; install the Debian -dev package")
    endif()
    file(CREATE_LINK "/usr/include/${entry}" "${KAVLION_STAGING}/${entry}" SYMBOLIC)
  endforeach()
  set(KAVLION_THIRD_PARTY_INCLUDES "${KAVLION_STAGING}")
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
                          WIN32_LEAN_AND_MEAN NOMINMAX)
  # libstdc++.a of mingw g++ 12 also defines the inline C++23 type_info::operator==;
  # both definitions are the same function.
  add_link_options(-static -Wl,--allow-multiple-definition)
  # The program as users get it carries no symbols or debug sections: the compiler's static
  # runtime brings its own, a few megabytes that nothing on a user's machine reads.
  add_link_options($<$<CONFIG:Release>:-s>)
  if(CMAKE_UNITY_BUILD)
    # A unit of the engine's tests has more sections than the classic COFF object holds.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>)
  endif()
else()
  set(KAVLION_THIRD_PARTY_INCLUDES "")
endif()

add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Asio decides some of its configuration from macros of the standard library that are
# defined only once a standard header was included, so a source that includes asio first
# would build another variant of the same inline classes than one that includes <thread>
# first, and the linker keeps an arbitrary one of each. Both choices are fixed here, to what
# the library supports on each target: winpthreads under mingw's posix thread model, and
# aligned_alloc from glibc.
if(WIN32)
  add_compile_definitions(ASIO_HAS_PTHREADS=1)
else()
  add_compile_definitions(ASIO_HAS_STD_ALIGNED_ALLOC=1)
endif()

if(KAVLION_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link the
  # fuzzer's own main. Clang 14 announces concepts one revision below what
  # libstdc++ 12 asks of a compiler before it offers std::expected, which clang 14
  # compiles as it is. Asio looks for clang's coroutines under their pre-standard macro,
  # which clang 16 no longer defines; it has the standard ones.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-builtin-macro-redefined
                      -U__cpp_concepts -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1)
  # Clang sees the operand of co_await twice and calls one ++ inside it unsequenced.
  list(APPEND KAVLION_WARNINGS -Wno-unsequenced)
  add_link_options(-fsanitize=address,undefined)
elseif(KAVLION_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if((KAVLION_FUZZ OR (KAVLION_SANITIZE AND NOT WIN32)) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang's coroutine split (seen in clang 14 and 16 at -O1) loses the result of a co_return
  # that leaves a branch when other branches of the same coroutine hold UBSan's check of a
  # loaded bool: the resume function it makes stores the value and then falls into another
  # co_return's store. The forwarding manager's Shutdown came back as "go on" and the manager
  # never ended. Loads of bool go unchecked in these builds; the GCC build checks them.
  add_compile_options(-fno-sanitize=bool)
endif()

# kavlion_module(NAME SOURCES... [DEPS targets...])
function(kavlion_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kavlion_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kavlion_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_include_directories(kavlion_${name} SYSTEM PUBLIC ${KAVLION_THIRD_PARTY_INCLUDES})
  target_compile_options(kavlion_${name} PRIVATE ${KAVLION_WARNINGS})
  target_link_libraries(kavlion_${name} PUBLIC ${ARG_DEPS})
endfunction()
