# Several crawls, each with the 10-second tail of harvesters that share a task.
set_tests_properties(test_pgharvest PROPERTIES TIMEOUT 400)
