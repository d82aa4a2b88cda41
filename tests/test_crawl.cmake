# Whole tasks with their 10-second idle tails: give the crawl tests room.
set_tests_properties(test_crawl PROPERTIES TIMEOUT 900)
# The closing test drives the real executable through the quit-driver plugin (built with
# test_siteinfoquit).
add_dependencies(test_crawl sornex_quitdriver)
target_compile_definitions(test_crawl PRIVATE SORNEX_TEST_PLUGIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/plugins")
