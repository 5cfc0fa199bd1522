# The pump of one direction (host/relay/dss_pump.*) driven over a
# socketpair, with an outlet of the test's own.  Included by
# host/CMakeLists.txt when the tests are built.
add_executable(hostkit_dss_pump ${QEL_HOSTKIT}/dss_pump_test.cpp ${PROJECT_SOURCE_DIR}/host/relay/dss_pump.cpp
               ${PROJECT_SOURCE_DIR}/host/relay/pump_buffer.cpp ${PROJECT_SOURCE_DIR}/host/relay/trace_file.cpp
               ${PROJECT_SOURCE_DIR}/host/relay/relay_log.cpp ${PROJECT_SOURCE_DIR}/host/qhst_note.cpp
               ${PROJECT_SOURCE_DIR}/host/qhst_xfer.cpp ${PROJECT_SOURCE_DIR}/host/qhst_mod.cpp)
target_include_directories(hostkit_dss_pump PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/sock
                           ${PROJECT_SOURCE_DIR}/host ${QEL_HOSTKIT})
target_link_libraries(hostkit_dss_pump PRIVATE qhst_metrics GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
gtest_discover_tests(hostkit_dss_pump TEST_PREFIX hostkit. NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 60)
