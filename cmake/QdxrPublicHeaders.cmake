# qdxr_public_headers(<target> [<header>...])
#
# What other folders may include from a library: only the listed headers of
# its folder. They are linked into ${CMAKE_BINARY_DIR}/include/<target>/,
# which becomes the include folder the target hands to its users; the folder
# itself stays a private include folder of the target, so its internal
# headers cannot be reached from outside. Code keeps writing
# #include "x.h". A white-box test that means to reach internals names the
# folder itself, in its own CMakeLists.txt.
function(qdxr_public_headers target)
  get_target_property(src ${target} SOURCE_DIR)
  get_target_property(type ${target} TYPE)
  set(dir ${CMAKE_BINARY_DIR}/include/${target})
  # Made afresh, so that a header taken off the list is gone at once.
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(h ${ARGN})
    if(NOT EXISTS ${src}/${h})
      message(FATAL_ERROR "qdxr_public_headers(${target}): no ${h} in ${src}")
    endif()
    file(CREATE_LINK ${src}/${h} ${dir}/${h} SYMBOLIC)
  endforeach()
  target_include_directories(${target} INTERFACE ${dir})
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} PRIVATE ${src})
  endif()
  set_property(GLOBAL APPEND PROPERTY QDXR_PUBLIC_HEADER_TARGETS ${target})
  set_target_properties(${target} PROPERTIES QDXR_PUBLIC_HEADERS "${ARGN}")
endfunction()
