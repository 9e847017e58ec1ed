include(GNUInstallDirs)

# Warnings and, when asked, sanitizers: private to each target of ours.
function(opc_setup_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wpedantic)
  if(OPC_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(OPC_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# An installed program or library finds our libraries relative to itself
# ($ORIGIN), so a prefix works wherever it is unpacked. A distribution that
# wants none passes -DCMAKE_SKIP_INSTALL_RPATH=ON; one that wants its own
# passes -DCMAKE_INSTALL_RPATH=..., which then stands for every target.
function(opc_install_rpath target)
  if(DEFINED CMAKE_INSTALL_RPATH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    file(RELATIVE_PATH libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${libdir}")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endfunction()
