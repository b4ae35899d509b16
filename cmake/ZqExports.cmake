# The names each binary exports, kept in one place, and the linker files
# made from them.

# Routines of the support library, exported from the host and libortolan.
set(ZQSCSI_EXPORTS
  nv_alloc nv_free nv_set_value nv_set_mult_value nv_append_value nv_get_name
  nv_get_value nv_create_list nv_append_list nv_print
  do_inquiry do_mode_sense do_mode_sense_raw
  dump_inquiry_data decode_inquiry_data dump_mode_sense_data decode_mode_sense_data
  bascii_copy strcpy_nb ddlmsg)

set(ORTOLAN_EXPORTS
  vendor_info claim_device SupportedClariion
  OpenDbgTempFile CloseDbgTempFile xDbgPrint xDbgDumpBuf DbgFd)

set(WIGEON_EXPORTS vendor_info claim_device)

# The support routines libwigeon leaves for the loading process to supply.
set(WIGEON_IMPORTS do_inquiry nv_set_value nv_create_list nv_free bascii_copy strcpy_nb ddlmsg)

# Version script: the given names global, everything else local.
function(zq_version_script out)
  list(JOIN ARGN ";\n    " names)
  file(WRITE ${out} "{\n  global:\n    ${names};\n  local:\n    *;\n};\n")
endfunction()

# Dynamic list: the names a program exports to what it loads.
function(zq_dynamic_list out)
  list(JOIN ARGN ";\n  " names)
  file(WRITE ${out} "{\n  ${names};\n};\n")
endfunction()

set(ZQSCSI_DYNAMIC_LIST ${CMAKE_BINARY_DIR}/zqscsi.dynlist)
zq_dynamic_list(${ZQSCSI_DYNAMIC_LIST} ${ZQSCSI_EXPORTS})

# Link options for a shared plug-in that must name no library it needs.
# libgcc is static, so it adds no NEEDED entry.
set(ZQ_PLUGIN_LINK_OPTIONS -nostdlib -Wl,-z,now)
