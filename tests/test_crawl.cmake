# Whole tasks with their 10-second idle tails: give the crawl tests room.
set_tests_properties(test_crawl PROPERTIES TIMEOUT 900)
