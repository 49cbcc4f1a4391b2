# Build flavours. RV_SANITIZE takes "address" (ASan + UBSan), "thread" (TSan) or "".
# RV_FUZZ builds only the libFuzzer targets (clang).
set(RV_SANITIZE "" CACHE STRING "address | thread | empty")
option(RV_FUZZ "Build the libFuzzer targets only (needs clang)" OFF)
option(RV_WERROR "Treat warnings as errors" OFF)

# Line tables are all the backtraces and sanitizer reports need; full debug information
# costs about a fifth of every compile.
foreach(lang C CXX)
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_DEBUG "${CMAKE_${lang}_FLAGS_DEBUG}")
endforeach()

find_program(RV_CCACHE ccache)
if(RV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${RV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${RV_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(RV_WERROR)
  add_compile_options(-Werror)
endif()

# Flags for code that parses outside input or runs the engine; Beast-heavy units may
# opt out of UBSan (rv_no_ubsan) because it multiplies their compile time.
set(RV_SAN_FLAGS "")
if(RV_SANITIZE STREQUAL "address")
  set(RV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(RV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Adds UBSan to a target in the address flavour (ASan is already global).
function(rv_ubsan target)
  if(RV_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fsanitize=undefined -fno-sanitize-recover=undefined)
  endif()
endfunction()

if(RV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "RV_FUZZ needs clang (CXX=clang++)")
endif()

# In the fuzz flavour every library is built with coverage instrumentation too, so the
# fuzzers see inside the parsers they drive, not only their own entry points.
if(RV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
endif()
