# bueng_area(NAME DEPS ...): a static library of every src/NAME/*.cpp, so that each
# area builds and tests on its own; areas that have no sources yet are interface targets.
function(bueng_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/Exports\\.cpp$")
  if(srcs)
    add_library(bueng_${name} STATIC ${srcs})
    target_include_directories(bueng_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(bueng_${name} PUBLIC ${A_DEPS})
  else()
    add_library(bueng_${name} INTERFACE)
    target_include_directories(bueng_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(bueng_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# bueng_test(AREA LIBS ...): one test program per area from tests/AREA/*.cpp.
function(bueng_test area)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${area}/*.cpp)
  if(srcs)
    add_executable(test_${area} ${srcs})
    target_link_libraries(test_${area} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
    target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    if(area STREQUAL "abi")
      # Host-side tests load the built library; only they wait for it.
      gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT
        "BUENG_TEST_LIB=$<TARGET_FILE:bueng>")
    else()
      gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
