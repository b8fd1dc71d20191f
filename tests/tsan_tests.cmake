# The parts of the agent that run on more than one thread, under ThreadSanitizer: the process runner (posix_spawn
# on a private thread of the io_context), the sandbox host (its launcher and pool) and the SQL connection pool
# (shared by threads). A build tree of its own (DEV_AGENT_TSAN=ON) that compiles only the platform layer, the
# data layer and these tests, so the pass costs a fraction of a whole tree; scripts/test.sh runs it last.
add_executable(dev_agent_tsan_tests
  ${PROJECT_SOURCE_DIR}/tests/platform/process_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/sandbox_host_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/sql/pool_dbtest.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/async_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/standins/workspace_sandbox.cpp)
target_include_directories(dev_agent_tsan_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(dev_agent_tsan_tests PRIVATE devagent_sql GTest::gmock GTest::gtest_main)
# The sandbox host starts its first process from beside the test program, and runs it as the packaged service
# does, as an unprivileged user.
add_dependencies(dev_agent_tsan_tests dev-agent-sandbox-exec)
set_target_properties(dev_agent_tsan_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/as_service_user.sh)

include(tests/pg_fixture.cmake)
include(GoogleTest)
gtest_discover_tests(dev_agent_tsan_tests DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS tsan FIXTURES_REQUIRED db_server ENVIRONMENT "DEV_AGENT_BUILD_DIR=${PROJECT_BINARY_DIR}")
