# Stores texts as another program could and reads every row back through SQLite itself.
target_link_libraries(test_windowstore PRIVATE SQLite::SQLite3)
