# The relay's TLS as requesters and servers meet it, hostile ones among
# them: a program of its own, as only it links OpenSSL (the tests' own
# TLS peers and certificates; the openssl command makes the certificates
# as the test runs).  Included where the relay's other tests are defined.
find_package(OpenSSL REQUIRED)
add_executable(relay_tls_tests ${QEL_HOSTKIT}/relay_tls_test.cpp ${QEL_HOSTKIT}/tls_kit.cpp
               ${QEL_HOSTKIT}/relay_kit.cpp ${QEL_HOSTKIT}/host_run.cpp)
target_include_directories(relay_tls_tests PRIVATE ${QEL_HOSTKIT})
target_link_libraries(relay_tls_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto GTest::gtest_main Threads::Threads)
if(QEL_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(relay_tls_tests PRIVATE -Wno-maybe-uninitialized)
endif()
target_compile_definitions(relay_tls_tests PRIVATE QHST_PROGRAM="$<TARGET_FILE:qelhost>")
add_dependencies(relay_tls_tests qelhost)
gtest_discover_tests(relay_tls_tests TEST_PREFIX hostkit. NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 120 ENVIRONMENT "${QEL_HOST_ENV}")
