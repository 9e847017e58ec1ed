include(GNUInstallDirs)

# Warnings and, when asked, sanitizers: private to each target of ours.
function(opc_setup_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(OPC_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
