# The relay's framer and trace lines (host/relay/dss_frame.*, dss_describe.*)
# tested apart from the program, in tables of bytes and what each becomes.
# Included by host/CMakeLists.txt when the tests are built.
add_executable(hostkit_relay_units ${QEL_HOSTKIT}/relay_units_test.cpp)
target_link_libraries(hostkit_relay_units PRIVATE qhst_dss GTest::gtest_main)
gtest_discover_tests(hostkit_relay_units TEST_PREFIX hostkit. NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 60)

# The metrics' look at a DSS, request clock and text format
# (host/relay/dss_peek.*, relay_metrics.*, metrics_text.*), in tables
# of bytes, of events and of samples, and a scrape read back.
add_executable(hostkit_relay_metrics_units ${QEL_HOSTKIT}/relay_metrics_units_test.cpp)
target_include_directories(hostkit_relay_metrics_units PRIVATE ${PROJECT_SOURCE_DIR}/include
                           ${PROJECT_SOURCE_DIR}/sock ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(hostkit_relay_metrics_units PRIVATE qhst_metrics GTest::gtest_main
                      Threads::Threads)
gtest_discover_tests(hostkit_relay_metrics_units TEST_PREFIX hostkit. NO_PRETTY_VALUES
                     DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# The log's escaping, its limit on a peer's lines and the trace's bound on
# a connection (host/relay/log_text.*), in tables.
add_executable(hostkit_relay_log_units ${QEL_HOSTKIT}/relay_log_units_test.cpp)
target_link_libraries(hostkit_relay_log_units PRIVATE qhst_metrics GTest::gtest_main)
gtest_discover_tests(hostkit_relay_log_units TEST_PREFIX hostkit. NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 60)

# The relay's TLS against peers of the tests' own, a program of its own.
include(${QEL_HOSTKIT}/relay_tls.cmake OPTIONAL)
