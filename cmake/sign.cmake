# Authenticode signing of the Windows files the release hands out, with
# Debian's osslsigncode: SHA-256, then verified.
#
# Included by the build, it gives
#   patlink_sign_commands(VAR FILE...)
# which appends to the list VAR the custom-command COMMANDs that sign each
# FILE in place and verify it, when PATLINK_SIGNING_CERT and
# PATLINK_SIGNING_KEY name a certificate and its key, and nothing otherwise;
# PATLINK_SIGNING_DEPENDS lists the files a signed output depends on.
#
# Run as a script, it signs one file:
#   cmake -DFILE=prog.exe -DCERT=cert.pem -DKEY=key.pem [-DPASSWORD_FILE=...]
#         [-DCA_FILE=...] [-DTIMESTAMP_URL=...] [-DVERSION_HEADER=...]
#         [-DOSSLSIGNCODE=...] -P sign.cmake
# Without a timestamp server the signing time is the commit's
# (PATLINK_SOURCE_DATE_EPOCH of the version header): the RSA signature is
# then the same for the same file, so that signed files are reproducible too.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(PATLINK_SIGNING_CERT "$ENV{PATLINK_SIGNING_CERT}" CACHE FILEPATH
      "Code-signing certificate (PEM or DER) for the Windows files; empty: unsigned")
  set(PATLINK_SIGNING_KEY "$ENV{PATLINK_SIGNING_KEY}" CACHE FILEPATH
      "The private key of PATLINK_SIGNING_CERT")
  set(PATLINK_SIGNING_PASSWORD_FILE "$ENV{PATLINK_SIGNING_PASSWORD_FILE}" CACHE FILEPATH
      "A file holding the key's password, if it has one")
  set(PATLINK_SIGNING_CA_FILE "$ENV{PATLINK_SIGNING_CA_FILE}" CACHE FILEPATH
      "The certificate authorities the signed files are verified against; empty: osslsigncode's default list")
  set(PATLINK_SIGNING_TIMESTAMP_URL "$ENV{PATLINK_SIGNING_TIMESTAMP_URL}" CACHE STRING
      "An RFC 3161 time-stamp server; empty: no countersignature")
  set(PATLINK_SIGN_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  set(PATLINK_SIGNING_DEPENDS)
  if(PATLINK_SIGNING_CERT OR PATLINK_SIGNING_KEY)
    if(NOT PATLINK_SIGNING_CERT OR NOT PATLINK_SIGNING_KEY)
      message(FATAL_ERROR "Signing needs both PATLINK_SIGNING_CERT and PATLINK_SIGNING_KEY")
    endif()
    find_program(PATLINK_OSSLSIGNCODE osslsigncode REQUIRED)
    set(PATLINK_SIGNING_DEPENDS ${PATLINK_SIGNING_CERT} ${PATLINK_SIGNING_KEY} ${PATLINK_SIGN_SCRIPT})
    message(STATUS "Signing the Windows files with ${PATLINK_SIGNING_CERT}")
  endif()

  function(patlink_sign_commands var)
    if(NOT PATLINK_SIGNING_CERT)
      return()
    endif()
    set(commands ${${var}})
    foreach(file IN LISTS ARGN)
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -DFILE=${file}
        -DCERT=${PATLINK_SIGNING_CERT} -DKEY=${PATLINK_SIGNING_KEY}
        -DPASSWORD_FILE=${PATLINK_SIGNING_PASSWORD_FILE} -DCA_FILE=${PATLINK_SIGNING_CA_FILE}
        -DTIMESTAMP_URL=${PATLINK_SIGNING_TIMESTAMP_URL} -DVERSION_HEADER=${PATLINK_VERSION_HEADER}
        -DOSSLSIGNCODE=${PATLINK_OSSLSIGNCODE} -P ${PATLINK_SIGN_SCRIPT})
    endforeach()
    set(${var} ${commands} PARENT_SCOPE)
  endfunction()
  return()
endif()

# --- script mode: sign FILE ------------------------------------------------------
foreach(required FILE CERT KEY)
  if(NOT ${required})
    message(FATAL_ERROR "sign.cmake: ${required} is not given")
  endif()
endforeach()
if(NOT OSSLSIGNCODE)
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
endif()
set(options -certs ${CERT} -key ${KEY} -h sha256 -n patlink)
if(PASSWORD_FILE)
  list(APPEND options -readpass ${PASSWORD_FILE})
endif()
if(TIMESTAMP_URL)
  list(APPEND options -ts ${TIMESTAMP_URL})
elseif(VERSION_HEADER)
  file(STRINGS ${VERSION_HEADER} epoch REGEX "PATLINK_SOURCE_DATE_EPOCH")
  string(REGEX REPLACE ".* ([0-9]+)$" "\\1" epoch "${epoch}")
  list(APPEND options -time ${epoch})
endif()
set(signed ${FILE}.signed)
file(REMOVE ${signed})
execute_process(COMMAND ${OSSLSIGNCODE} sign ${options} -in ${FILE} -out ${signed}
  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  file(REMOVE ${signed})
  message(FATAL_ERROR "Signing ${FILE} failed:\n${out}")
endif()
set(verify)
if(CA_FILE)
  set(verify -CAfile ${CA_FILE})
endif()
execute_process(COMMAND ${OSSLSIGNCODE} verify ${verify} -in ${signed}
  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  file(REMOVE ${signed})
  message(FATAL_ERROR "The signature of ${FILE} does not verify:\n${out}")
endif()
file(RENAME ${signed} ${FILE})
