# The relay's refusal (host/relay/refusal.*) tested apart from the program:
# the first DSSs it takes for an EXCSAT, the bytes of its reply, and what
# Derby's ij prints of them (tests/derby/refusal_ij.sh against a loopback
# peer of the test's own; without Derby those cases fail).  Included by
# host/CMakeLists.txt when the tests are built.
add_executable(hostkit_refusal ${QEL_HOSTKIT}/refusal_test.cpp ${QEL_HOSTKIT}/host_run.cpp
               ${PROJECT_SOURCE_DIR}/host/relay/refusal.cpp)
target_include_directories(hostkit_refusal PRIVATE ${QEL_HOSTKIT} ${PROJECT_SOURCE_DIR}/host/relay)
target_link_libraries(hostkit_refusal PRIVATE qhst_dss GTest::gtest_main Threads::Threads)
# host_run.cpp runs the sample host for other tests; these run only the script.
target_compile_definitions(hostkit_refusal PRIVATE QHST_PROGRAM="$<TARGET_FILE:qelhost>"
                           QHST_REFUSAL_IJ="${PROJECT_SOURCE_DIR}/tests/derby/refusal_ij.sh")
if(QEL_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(hostkit_refusal PRIVATE -Wno-maybe-uninitialized)
endif()
gtest_discover_tests(hostkit_refusal TEST_PREFIX hostkit. NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 120)
