# Authenticode signing with osslsigncode. A production build passes a code-signing certificate and
# its private key at configure time; talvo_sign() then signs each named target right after linking,
# before anything packs or embeds it. Without both, nothing is signed.
set(TALVO_SIGN_CERT "" CACHE FILEPATH "Code-signing certificate (PEM, DER or SPC) for osslsigncode")
set(TALVO_SIGN_KEY "" CACHE FILEPATH "Private key of that certificate (PEM, DER or PVK)")
set(TALVO_SIGN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/sign.sh)

if(TALVO_SIGN_CERT OR TALVO_SIGN_KEY)
  if(NOT TALVO_SIGN_CERT OR NOT TALVO_SIGN_KEY)
    message(FATAL_ERROR "signing needs both -DTALVO_SIGN_CERT and -DTALVO_SIGN_KEY")
  endif()
  foreach(_file ${TALVO_SIGN_CERT} ${TALVO_SIGN_KEY})
    if(NOT EXISTS ${_file})
      message(FATAL_ERROR "no such file: ${_file}")
    endif()
  endforeach()
  find_program(TALVO_OSSLSIGNCODE osslsigncode REQUIRED)
  message(STATUS "Signing the shipped binaries with ${TALVO_SIGN_CERT}")
endif()

# talvo_sign(TARGET...): signs each target's file in place after it is linked. Call it in the
# folder that defines the targets.
function(talvo_sign)
  if(NOT TALVO_SIGN_CERT)
    return()
  endif()
  foreach(_target ${ARGN})
    add_custom_command(TARGET ${_target} POST_BUILD
      COMMAND ${TALVO_SIGN_SCRIPT} ${TALVO_OSSLSIGNCODE} ${TALVO_SIGN_CERT} ${TALVO_SIGN_KEY}
              "TalvoPDF转换器" "${TALVO_SITE_URL}" $<TARGET_FILE:${_target}>
      COMMENT "Signing $<TARGET_FILE_NAME:${_target}>"
      VERBATIM)
  endforeach()
endfunction()
