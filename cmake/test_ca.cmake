# The built-in CA bundle. With NV_TEST_CA the build generates a throw-away CA at
# configure time and embeds it after the system bundle, so test peers can sign
# their certificates with it. The key stays in the build directory.
set(NV_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/test-pki)
set(NV_EFFECTIVE_CA_BUNDLE ${NV_CA_BUNDLE})
if(NV_TEST_CA)
  find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
  file(MAKE_DIRECTORY ${NV_TEST_PKI_DIR})
  if(NOT EXISTS ${NV_TEST_PKI_DIR}/ca.crt OR NOT EXISTS ${NV_TEST_PKI_DIR}/ca.key)
    execute_process(
      COMMAND ${OPENSSL_EXECUTABLE} req -x509 -newkey rsa:2048 -nodes -days 3650
              -subj "/CN=Norvane Test CA" -keyout ${NV_TEST_PKI_DIR}/ca.key
              -out ${NV_TEST_PKI_DIR}/ca.crt
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the test CA")
    endif()
  endif()
  file(READ ${NV_CA_BUNDLE} system_bundle)
  file(READ ${NV_TEST_PKI_DIR}/ca.crt test_ca)
  file(WRITE ${NV_TEST_PKI_DIR}/bundle.pem.tmp "${system_bundle}${test_ca}")
  configure_file(${NV_TEST_PKI_DIR}/bundle.pem.tmp ${NV_TEST_PKI_DIR}/bundle.pem COPYONLY)
  set(NV_EFFECTIVE_CA_BUNDLE ${NV_TEST_PKI_DIR}/bundle.pem)
endif()
