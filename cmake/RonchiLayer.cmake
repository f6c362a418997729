# ronchi_add_layer(NAME DEPS <targets...>)
# Builds the static library ronchi_NAME from every .cpp in the layer's folder.
# A layer without sources yet is an INTERFACE library so the ones above can link it.
function(ronchi_add_layer NAME)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_target ronchi_${NAME})
  if(_sources)
    add_library(${_target} STATIC ${_sources})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# ronchi_add_layer_tests(NAME DEPS <targets...>)
# One GoogleTest executable per layer from tests/NAME/*.cpp (plus tests/support/NAME/*.cpp).
# Tests in suites whose name ends in "Env" are registered by the layer itself with
# their environment, so they are filtered out of the plain discovery.
function(ronchi_add_layer_tests NAME)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${NAME}/*.cpp
       ${PROJECT_SOURCE_DIR}/tests/support/${NAME}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  set(_target ronchi_${NAME}_tests)
  add_executable(${_target} ${_sources})
  target_include_directories(${_target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${_target} PRIVATE ronchi_${NAME} ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${_target} PRIVATE RONCHI_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${_target} TEST_PREFIX "${NAME}." TEST_FILTER "-*Env.*"
                       DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${NAME}")
endfunction()
