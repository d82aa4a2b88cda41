# The plugin through which test_siteinfoquit drives the real executable.
add_library(sornex_quitdriver MODULE ${CMAKE_CURRENT_SOURCE_DIR}/quitdriver/quitdriver.cpp)
set_target_properties(sornex_quitdriver PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/plugins/generic
  PREFIX "")
target_link_libraries(sornex_quitdriver PRIVATE Qt5::Widgets sornex_warnings)
add_dependencies(test_siteinfoquit sornex_quitdriver)
target_compile_definitions(test_siteinfoquit PRIVATE
  SORNEX_TEST_PLUGIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/plugins")
