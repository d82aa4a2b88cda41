# The fuzz targets themselves, built without libFuzzer, replay the stored inputs.
file(GLOB SORNEX_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_*.cpp)
target_sources(test_fuzzregressions PRIVATE ${SORNEX_FUZZ_TARGET_SOURCES})
target_include_directories(test_fuzzregressions PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
target_compile_definitions(test_fuzzregressions PRIVATE SORNEX_FUZZ_DIR="${CMAKE_SOURCE_DIR}/fuzz")
