# Dependencies come from the system's packages (see scripts/install-deps.sh).
find_package(fmt REQUIRED)
find_package(absl REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Threads REQUIRED)

# BLAKE3: the official C implementation, built from the sources that the
# distribution ships with its Rust crate (portable code, runtime CPU
# dispatch, x86-64 SIMD assembly).
file(GLOB QO_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT QO_BLAKE3_DIRS)
list(REVERSE QO_BLAKE3_DIRS)
list(GET QO_BLAKE3_DIRS 0 QO_BLAKE3_DIR)
if(NOT QO_BLAKE3_DIR OR NOT EXISTS ${QO_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c; "
                      "install them with scripts/install-deps.sh (package librust-blake3-dev)")
endif()
set(QO_BLAKE3_SOURCES
  ${QO_BLAKE3_DIR}/blake3.c ${QO_BLAKE3_DIR}/blake3_dispatch.c ${QO_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND QO_BLAKE3_SOURCES
    ${QO_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${QO_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${QO_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${QO_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
else()
  set(QO_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(qo_blake3 STATIC ${QO_BLAKE3_SOURCES})
target_include_directories(qo_blake3 SYSTEM PUBLIC ${QO_BLAKE3_DIR})
target_compile_definitions(qo_blake3 PRIVATE ${QO_BLAKE3_DEFS})
set_target_properties(qo_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)

if(QO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_package(SQLite3 REQUIRED)
endif()
