# libpq's own parser of connection strings is the reference of the redaction test.
target_link_libraries(test_pgconn PRIVATE PkgConfig::LIBPQ)
