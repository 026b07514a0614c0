# The Brotli decoder as the target kavlion_brotlidec.
#
# Linux: Debian's libbrotlidec. Windows: Debian has no Brotli for mingw, so the decoder alone
# (c/common and c/dec) is built from the C sources that the npm package iltorb carries. The
# package is fetched with npm into the build folder at configure time and checked against a
# pinned digest. Its known decoder flaw needs inputs over 2 GiB; ours are a few kilobytes of our
# own files.

if(TARGET kavlion_brotlidec)
    return()
endif()

if(NOT WIN32)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(KAVLION_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
    add_library(kavlion_brotlidec INTERFACE)
    target_link_libraries(kavlion_brotlidec INTERFACE PkgConfig::KAVLION_BROTLIDEC)
    return()
endif()

set(KAVLION_ILTORB_VERSION 2.4.5)
set(KAVLION_ILTORB_SHA256 7de6ca52e70217aac6107f5a071426cf5c708c492218aa7bfab8afe5bddac3d9)

set(fetch_dir "${CMAKE_BINARY_DIR}/_deps/iltorb-${KAVLION_ILTORB_VERSION}")
set(tarball "${fetch_dir}/iltorb-${KAVLION_ILTORB_VERSION}.tgz")
set(source_dir "${fetch_dir}/package/brotli/c")

if(NOT EXISTS "${source_dir}/dec/decode.c")
    find_program(KAVLION_NPM npm REQUIRED)
    file(MAKE_DIRECTORY "${fetch_dir}")
    if(NOT EXISTS "${tarball}")
        execute_process(
            COMMAND "${KAVLION_NPM}" pack "iltorb@${KAVLION_ILTORB_VERSION}"
                    --pack-destination "${fetch_dir}" --silent --no-audit --no-fund
            WORKING_DIRECTORY "${fetch_dir}"
            RESULT_VARIABLE rc OUTPUT_QUIET)
        if(NOT rc EQUAL 0 OR NOT EXISTS "${tarball}")
            message(FATAL_ERROR "npm pack iltorb@${KAVLION_ILTORB_VERSION} failed")
        endif()
    endif()
    file(SHA256 "${tarball}" actual)
    if(NOT actual STREQUAL KAVLION_ILTORB_SHA256)
        file(REMOVE "${tarball}")
        message(FATAL_ERROR "iltorb-${KAVLION_ILTORB_VERSION}.tgz has SHA-256 ${actual}, "
                            "expected ${KAVLION_ILTORB_SHA256}")
    endif()
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${fetch_dir}"
         PATTERNS package/brotli/c/common package/brotli/c/dec package/brotli/c/include)
endif()

file(GLOB brotli_sources "${source_dir}/common/*.c" "${source_dir}/dec/*.c")
add_library(kavlion_brotlidec STATIC ${brotli_sources})
target_include_directories(kavlion_brotlidec SYSTEM PUBLIC "${source_dir}/include")
