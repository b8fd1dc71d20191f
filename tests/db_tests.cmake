# The data layer's and the platform schema's tests, against a throw-away PostgreSQL 15 on 127.0.0.1 that
# ctest starts before the first of them and stops after the last (a CTest fixture). The tests read the
# server's URL from ${DEV_AGENT_BUILD_DIR}/pg-test/dsn; each test works in a schema of its own, so they may run in
# parallel. Their files end in _dbtest.cpp, so the main test program does not take them.
file(GLOB_RECURSE DB_TEST_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/platform/sql/*_dbtest.cpp ${PROJECT_SOURCE_DIR}/tests/shared/db/*_dbtest.cpp)
add_executable(dev_agent_db_tests ${DB_TEST_SOURCES})
target_precompile_headers(dev_agent_db_tests REUSE_FROM devagent_test_support)
target_link_libraries(dev_agent_db_tests PRIVATE devagent_shared_db devagent_test_support GTest::gmock GTest::gtest_main)
add_dependencies(dev_agent_db_tests tindlewharf-db)

include(tests/pg_fixture.cmake)

gtest_discover_tests(dev_agent_db_tests DISCOVERY_MODE PRE_TEST
  PROPERTIES FIXTURES_REQUIRED db_server
             ENVIRONMENT "DEV_AGENT_BUILD_DIR=${PROJECT_BINARY_DIR}")

# The insert and create_tables benchmark needs the schema as well.
if(TARGET db_insert_bench)
  target_link_libraries(db_insert_bench PRIVATE devagent_shared_db)
  target_compile_definitions(db_insert_bench PRIVATE DEV_AGENT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
