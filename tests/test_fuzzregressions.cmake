# The fuzz targets themselves, built without libFuzzer, replay the stored inputs.
target_sources(test_fuzzregressions PRIVATE
  ${CMAKE_SOURCE_DIR}/fuzz/fuzz_htmllinks.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/fuzz_isurl.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/fuzz_json.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/fuzz_links.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/fuzz_redirect.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/fuzz_robots.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/fuzz_weburl.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/fuzz_wildcard.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/fuzz_xls.cpp)
target_include_directories(test_fuzzregressions PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
target_compile_definitions(test_fuzzregressions PRIVATE SORNEX_FUZZ_DIR="${CMAKE_SOURCE_DIR}/fuzz")
