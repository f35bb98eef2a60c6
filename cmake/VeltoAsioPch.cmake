# One precompiled Asio header per kind of target instead of one per target. A copy is ~240 MB
# and every target that reached velto_asio used to build its own, which filled a CI disk.
# Libraries compile with -fPIC and programs with -fPIE, and GCC refuses a header precompiled
# with the other setting, so there are two: velto_asio's own (libraries, and programs that use
# Qt, whose usage requirements add -fPIC) and velto_asio_pch_programs (other programs). A target
# given the wrong one still builds, only slower (-Winvalid-pch says so). Libraries built for size
# (velto_optimize_for_size) get a third, velto_asio_pch_size: -Os defines __OPTIMIZE_SIZE__.

function(_velto_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _velto_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# True when `wanted`'s usage requirements reach the target: linked directly, or through
# another target's public or interface links (the way compile definitions travel).
function(_velto_reaches target wanted out)
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen "")
  while(queue)
    list(POP_FRONT queue lib)
    if(lib STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET "${lib}" OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(next ${lib} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND queue ${next})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(velto_share_asio_pch)
  if(NOT TARGET velto_asio)
    return()
  endif()
  _velto_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    if(target MATCHES "^velto_asio")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    _velto_reaches(${target} velto_asio reaches)
    if(NOT reaches)
      continue()
    endif()
    _velto_reaches(${target} Qt6::Core uses_qt)
    get_target_property(for_size ${target} VELTO_OPTIMIZE_SIZE)
    if(for_size)
      target_precompile_headers(${target} REUSE_FROM velto_asio_pch_size)
    elseif(type STREQUAL "EXECUTABLE" AND NOT uses_qt)
      target_precompile_headers(${target} REUSE_FROM velto_asio_pch_programs)
    else()
      target_precompile_headers(${target} REUSE_FROM velto_asio)
    endif()
  endforeach()
endfunction()

# The client's code is mostly resident once it runs, so its size is memory: libraries whose
# speed does not matter (the link to the Vuruz at chat rates, the mesh, the application's glue)
# are compiled for size in optimised builds. Debug builds keep their own flags.
function(velto_optimize_for_size target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Os>)
  set_property(TARGET ${target} PROPERTY VELTO_OPTIMIZE_SIZE ON)
endfunction()
