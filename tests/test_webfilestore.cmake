# Reads every table back through SQLite itself, and makes files of other kinds with it.
target_link_libraries(test_webfilestore PRIVATE SQLite::SQLite3)
