# The README held to what the programs print.  Included at the end of
# host/CMakeLists.txt when the tests are built.
set(QEL_README ${PROJECT_SOURCE_DIR}/README.md)

# Every session of the sample host the README and docs/qelhost.md show,
# run and compared.
add_test(NAME hostkit.readme_transcripts
         COMMAND bash ${QEL_HOSTKIT}/readme_transcripts_test.sh $<TARGET_FILE:qelhost> ${QEL_README}
                 ${PROJECT_SOURCE_DIR}/docs/qelhost.md)
set_tests_properties(hostkit.readme_transcripts PROPERTIES TIMEOUT 300 ENVIRONMENT "${QEL_HOST_ENV}")

# The README's C example built from an install with pkg-config and run.
# Like the other install tests it builds outside the tree with the
# compiler's plain settings, so it runs in the plain builds only.
if(QEL_SANITIZE STREQUAL "" AND NOT QEL_COVERAGE)
  add_test(NAME hostkit.readme_example
           COMMAND bash ${QEL_HOSTKIT}/readme_example_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_INSTALL_LIBDIR}
                   ${QEL_README})
  set_tests_properties(hostkit.readme_example PROPERTIES TIMEOUT 300 ENVIRONMENT
                       "CC=${CMAKE_C_COMPILER};CFLAGS=${CMAKE_C_FLAGS};LDFLAGS=${CMAKE_EXE_LINKER_FLAGS};CMAKE=${CMAKE_COMMAND}")
endif()
