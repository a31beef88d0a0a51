# Compiler flags shared by every target, and helpers that build a library or a
# test program from all sources of a folder.

add_compile_options(-Wall -Wextra -Wpedantic -Wformat=2 -Wno-missing-field-initializers)
if(MOSSFEATHER_WERROR)
  add_compile_options(-Werror)
endif()

if(MOSSFEATHER_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(MOSSFEATHER_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT MOSSFEATHER_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown MOSSFEATHER_SANITIZER '${MOSSFEATHER_SANITIZER}'")
endif()

# mf_library(NAME DIR [EXCLUDE regex] [DEPS targets...])
# A static library of every .cpp directly in DIR (an interface library while
# the folder has none yet). Headers are included by their path from the root.
function(mf_library name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# mf_test(NAME DIR [DEPS targets...])
# One GoogleTest program of every .cpp in DIR; its tests carry the label NAME.
function(mf_test name dir)
  cmake_parse_arguments(ARG "" "PROCESSORS" "DEPS" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(MOSSFEATHER_SANITIZER STREQUAL "thread")
    target_sources(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/sanitizer/TsanSuppressions.cpp)
  endif()
  # Key actions run by tests are recorded, never typed into the desktop of whoever runs them,
  # and meetings are looked for on the in-memory desktop, not on that desktop.
  gtest_discover_tests(test_${name}
    PROPERTIES LABELS ${name} TIMEOUT 120 PROCESSORS ${ARG_PROCESSORS}
      ENVIRONMENT MOSSFEATHER_INPUT=recording
      ENVIRONMENT_MODIFICATION MOSSFEATHER_DESKTOP=set:memory
    DISCOVERY_TIMEOUT 60)
endfunction()
