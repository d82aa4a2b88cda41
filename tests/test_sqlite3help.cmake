# Reads the stored bytes back through SQLite itself and holds locks with a second connection.
target_link_libraries(test_sqlite3help PRIVATE SQLite::SQLite3)
