# The CTest fixture `db_server`: a throw-away PostgreSQL 15 on 127.0.0.1, started before the first test that
# requires it and stopped after the last. Tests find its URL in ${DEV_AGENT_BUILD_DIR}/pg-test/dsn.
set(DEV_AGENT_PG_STATE ${PROJECT_BINARY_DIR}/pg-test)
add_test(NAME db_server_start COMMAND ${PROJECT_SOURCE_DIR}/scripts/pg-test-server.sh start ${DEV_AGENT_PG_STATE})
set_tests_properties(db_server_start PROPERTIES FIXTURES_SETUP db_server)
add_test(NAME db_server_stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/pg-test-server.sh stop ${DEV_AGENT_PG_STATE})
set_tests_properties(db_server_stop PROPERTIES FIXTURES_CLEANUP db_server)
