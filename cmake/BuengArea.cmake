# bueng_area(NAME [HOST_HEADER] DEPS ...): a static library of every src/NAME/*.cpp, so that
# each area builds and tests on its own; areas that have no sources yet are interface targets.
# Only an area marked HOST_HEADER (the interface layer) sees include/, the host's C header.
function(bueng_area name)
  cmake_parse_arguments(A "HOST_HEADER" "" "DEPS" ${ARGN})
  set(dirs ${PROJECT_SOURCE_DIR}/src)
  if(A_HOST_HEADER)
    list(APPEND dirs ${PROJECT_SOURCE_DIR}/include)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/Exports\\.cpp$")
  if(srcs)
    add_library(bueng_${name} STATIC ${srcs})
    target_include_directories(bueng_${name} PUBLIC ${dirs})
    target_link_libraries(bueng_${name} PUBLIC ${A_DEPS})
  else()
    add_library(bueng_${name} INTERFACE)
    target_include_directories(bueng_${name} INTERFACE ${dirs})
    target_link_libraries(bueng_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# bueng_test(AREA LIBS ... [ENVIRONMENT NAME=VALUE]): one test program per area from
# tests/AREA/*.cpp; the ENVIRONMENT variable is set for each of its tests when ctest runs them
# (one variable: the test discovery passes a list on as separate words).
function(bueng_test area)
  cmake_parse_arguments(T "" "ENVIRONMENT" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${area}/*.cpp)
  if(srcs)
    add_executable(test_${area} ${srcs})
    target_link_libraries(test_${area} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
    target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(test_${area} PRIVATE BUENG_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(environment ${T_ENVIRONMENT})
    if(area STREQUAL "abi")
      # Host-side tests load the built library; only they wait for it.
      set(environment "BUENG_TEST_LIB=$<TARGET_FILE:bueng>")
    endif()
    if(environment)
      gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT
        "${environment}")
    else()
      gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
