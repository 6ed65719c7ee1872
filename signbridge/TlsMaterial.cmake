# The HTTPS listener's built-in certificate chain and encrypted key, made at
# build time by tls/make_tls_material.sh (never committed).
# sb_tls_material(<target>) puts them into <target> as resources.
set(SB_BRIDGE_HOST_NAME "localhost.norvik.ru" CACHE STRING "Host name under which pages reach the bridge")
set(SB_TLS_DIR ${CMAKE_BINARY_DIR}/tls CACHE INTERNAL "")
set(SB_TLS_FILES ${SB_TLS_DIR}/ssl_ca.pem ${SB_TLS_DIR}/ssl_certificate.pem
                 ${SB_TLS_DIR}/ssl_private_key.pem ${SB_TLS_DIR}/SslPassTable.inc CACHE INTERNAL "")
add_custom_command(OUTPUT ${SB_TLS_FILES}
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tls/make_tls_material.sh ${SB_TLS_DIR}
          ${SB_BRIDGE_HOST_NAME} ${CMAKE_CURRENT_LIST_DIR}/tls/passphrase_table.txt
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tls/make_tls_material.sh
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
