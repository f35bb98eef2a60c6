# The dependency rule, checked: the core libraries (everything under the folders named in
# velto_check_no_qt) link no Qt. Three checks, because linking is not the only way in:
#   - at configure time, every target's link graph is walked (its own, its interface's, and
#     those of every target it reaches) and a Qt target or library fails the configure step;
#   - a CTest (label "layout") reads the archives with nm and fails on any Qt symbol, so a Qt
#     type that came in through a header alone is caught too;
#   - a CTest (label "layout") reads the folders' sources and fails on an include of the
#     application layer (app/), the widgets (ui/) or a Qt header.

# True in out_var when a link item names Qt (an imported Qt target or a Qt library file).
function(_velto_is_qt item out_var)
  if(item MATCHES "^Qt[0-9]*::" OR item MATCHES "(^|/|-l)(lib)?Qt[0-9]*[A-Z]")
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The link items of a target, with $<LINK_ONLY:...> unwrapped and other generator expressions
# kept whole (they are checked as text).
function(_velto_link_items target out_var)
  set(items "")
  get_target_property(type ${target} TYPE)
  set(props INTERFACE_LINK_LIBRARIES)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(imported ${target} IMPORTED)
    if(NOT imported)
      list(APPEND props LINK_LIBRARIES)
    endif()
  endif()
  foreach(prop ${props})
    get_target_property(values ${target} ${prop})
    if(values)
      foreach(value ${values})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" value "${value}")
        list(APPEND items "${value}")
      endforeach()
    endif()
  endforeach()
  set(${out_var} "${items}" PARENT_SCOPE)
endfunction()

# Fails the configure step when target reaches Qt; the message names the path to it.
function(velto_require_no_qt target)
  set(queue ${target})
  set(seen ${target})
  set(path_${target} ${target})
  while(queue)
    list(POP_FRONT queue current)
    _velto_link_items(${current} items)
    foreach(item ${items})
      _velto_is_qt("${item}" is_qt)
      if(is_qt)
        message(FATAL_ERROR
          "${target} must link no Qt, but ${path_${current}} -> ${item}. The core libraries "
          "take callbacks or small interfaces; Qt belongs in src/ui and src/app.")
      endif()
      if(TARGET ${item} AND NOT item IN_LIST seen)
        list(APPEND seen ${item})
        list(APPEND queue ${item})
        set(path_${item} "${path_${current}} -> ${item}")
      endif()
    endforeach()
  endwhile()
endfunction()

# Every folder added to the build, from dir down.
function(_velto_dirs_under dir out_var)
  set(dirs ${dir})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _velto_dirs_under(${sub} more)
    list(APPEND dirs ${more})
  endforeach()
  set(${out_var} "${dirs}" PARENT_SCOPE)
endfunction()

# velto_check_no_qt(DIRS folder...): the configure-time walk for every target defined in the
# folders (and below them) that this configuration added, and the archive test for their static
# libraries. Called once, after every folder was added, so each target's links are all known.
function(velto_check_no_qt)
  cmake_parse_arguments(C "" "" "DIRS" ${ARGN})
  _velto_dirs_under(${CMAKE_SOURCE_DIR} all_dirs)
  set(archives "")
  foreach(dir ${all_dirs})
    set(inside FALSE)
    foreach(root ${C_DIRS})
      string(FIND "${dir}/" "${CMAKE_SOURCE_DIR}/${root}/" at)
      if(at EQUAL 0)
        set(inside TRUE)
      endif()
    endforeach()
    if(NOT inside)
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      velto_require_no_qt(${t})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND archives "$<TARGET_FILE:${t}>")
      endif()
    endforeach()
  endforeach()
  if(archives AND VELTO_BUILD_TESTS)
    string(JOIN "|" archive_list ${archives})
    add_test(NAME layout_core_links_no_qt
      COMMAND ${CMAKE_COMMAND} "-DNM=${CMAKE_NM}" "-DARCHIVES=${archive_list}"
              -P ${CMAKE_SOURCE_DIR}/cmake/velto_no_qt_symbols.cmake)
    set_tests_properties(layout_core_links_no_qt PROPERTIES LABELS layout TIMEOUT 120)
    string(JOIN "|" dir_list ${C_DIRS})
    add_test(NAME layout_core_includes_no_app
      COMMAND ${CMAKE_COMMAND} "-DROOT=${CMAKE_SOURCE_DIR}" "-DDIRS=${dir_list}"
              -P ${CMAKE_SOURCE_DIR}/cmake/velto_core_includes.cmake)
    set_tests_properties(layout_core_includes_no_app PROPERTIES LABELS layout TIMEOUT 60)
  endif()
endfunction()
