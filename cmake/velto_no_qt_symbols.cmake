# cmake -DNM=<nm> -DARCHIVES=<a|b|...> -P velto_no_qt_symbols.cmake
# Fails when an archive defines or needs a Qt symbol: a name of Qt's form (QString, QObject,
# QArrayData, ...) or a qt_ function. A Qt type used through a header alone leaves
# such symbols behind even when nothing links Qt.
if(NOT NM OR NOT ARCHIVES)
  message(FATAL_ERROR "NM and ARCHIVES are required")
endif()
string(REPLACE "|" ";" ARCHIVES "${ARCHIVES}")
set(failed "")
foreach(archive ${ARCHIVES})
  execute_process(COMMAND ${NM} -C ${archive}
    OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${archive}: ${errors}")
  endif()
  # Every line ends in a blank, so a name at the end of one still has a boundary after it.
  string(REPLACE "\n" " \n" symbols "${symbols}")
  string(REGEX MATCHALL "[^A-Za-z0-9_](Q[A-Z][A-Za-z0-9_]*|qt_[A-Za-z0-9_]+)[^A-Za-z0-9_]"
         hits "${symbols}")
  if(hits)
    list(LENGTH hits count)
    list(REMOVE_DUPLICATES hits)
    list(SUBLIST hits 0 5 first)
    string(JOIN "\n  " shown ${first})
    string(APPEND failed "${archive}: ${count} Qt symbol(s), for instance\n  ${shown}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "A core library uses Qt:\n${failed}")
endif()
list(LENGTH ARCHIVES n)
message(STATUS "${n} core archives, no Qt symbol")
