# The HTTPS listener's built-in certificate chain and encrypted key, made at
# build time by tls/make_tls_material.sh (never committed).
# sb_tls_material(<target>) puts them into <target> as resources.
# The certificate names the bridge's host name, read from where the program keeps it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/U_Settings.h)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/U_Settings.h sb_host_line REGEX "BridgeHostName\\[\\] = \"[^\"]+\"")
string(REGEX REPLACE ".*BridgeHostName\\[\\] = \"([^\"]+)\".*" "\\1" SB_BRIDGE_HOST_NAME "${sb_host_line}")
if(NOT SB_BRIDGE_HOST_NAME)
  message(FATAL_ERROR "BridgeHostName not found in U_Settings.h")
endif()
set(SB_TLS_DIR ${CMAKE_BINARY_DIR}/tls CACHE INTERNAL "")
set(SB_TLS_FILES ${SB_TLS_DIR}/ssl_ca.pem ${SB_TLS_DIR}/ssl_certificate.pem
                 ${SB_TLS_DIR}/ssl_private_key.pem ${SB_TLS_DIR}/SslPassTable.inc CACHE INTERNAL "")
add_custom_command(OUTPUT ${SB_TLS_FILES}
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tls/make_tls_material.sh ${SB_TLS_DIR}
          ${SB_BRIDGE_HOST_NAME} ${CMAKE_CURRENT_LIST_DIR}/tls/passphrase_table.txt
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tls/make_tls_material.sh ${CMAKE_CURRENT_LIST_DIR}/U_Settings.h
          ${CMAKE_CURRENT_LIST_DIR}/tls/passphrase_table.txt
  COMMENT "Making the built-in TLS material")
add_custom_target(sb_tls_material DEPENDS ${SB_TLS_FILES})
configure_file(${CMAKE_CURRENT_LIST_DIR}/tls/SslMaterial.rc.in ${SB_TLS_DIR}/SslMaterial.rc @ONLY)

function(sb_tls_material target)
  target_sources(${target} PRIVATE ${SB_TLS_DIR}/SslMaterial.rc)
  set_source_files_properties(${SB_TLS_DIR}/SslMaterial.rc TARGET_DIRECTORY ${target}
    PROPERTIES OBJECT_DEPENDS "${SB_TLS_FILES}")
  target_include_directories(${target} PRIVATE ${SB_TLS_DIR})
  add_dependencies(${target} sb_tls_material)
endfunction()
