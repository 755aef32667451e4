# Runs lv2_validate (VALIDATE) on every .ttl of the bundle (BUNDLE) and fails
# unless it reports no errors.
file(GLOB ttl_files ${BUNDLE}/*.ttl)
if(NOT ttl_files)
  message(FATAL_ERROR "no .ttl files in ${BUNDLE}")
endif()
execute_process(COMMAND ${VALIDATE} ${ttl_files} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT status EQUAL 0 OR NOT out MATCHES "Found 0 errors")
  message(FATAL_ERROR "lv2_validate found errors in ${BUNDLE}")
endif()
