# The port of the self-update test's update server. The builds under test
# carry their update address from the build on, so the port cannot be picked
# at run time; instead each build tree on this machine claims one of its own
# in a register that every checkout reads (a file per port naming the tree),
# so that two trees never share one, whatever their paths hash to. A claim
# whose tree is gone is taken over. The ports lie in 20000-31999, below the
# range Linux hands out to outgoing connections and to tests that ask the
# system for a free port, so none of those can take it either.
#
# tovlane_claim_update_test_port(<variable>) sets <variable> to the port.
function(tovlane_claim_update_test_port out_var)
  set(first 20000)
  set(count 12000)
  set(register "/tmp/tovlane-update-test-ports")
  file(MAKE_DIRECTORY "${register}")
  file(LOCK "${register}" DIRECTORY GUARD FUNCTION TIMEOUT 60 RESULT_VARIABLE locked)
  if(NOT locked EQUAL 0)
    message(FATAL_ERROR "cannot lock ${register}: ${locked}")
  endif()

  # Where this tree starts looking: the same place every time it is configured.
  string(MD5 tree_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${tree_hash}" 0 4 start_hex)
  math(EXPR offset "0x${start_hex} % ${count}")

  set(tries 0)
  while(tries LESS count)
    math(EXPR port "${first} + (${offset} + ${tries}) % ${count}")
    set(claim "${register}/${port}")
    if(NOT EXISTS "${claim}")
      break()
    endif()
    file(READ "${claim}" owner)
    if(owner STREQUAL "${CMAKE_BINARY_DIR}" OR NOT IS_DIRECTORY "${owner}")
      break()
    endif()
    math(EXPR tries "${tries} + 1")
  endwhile()
  if(NOT tries LESS count)
    message(FATAL_ERROR "every update test port in ${register} is claimed")
  endif()

  # Give up a port this tree claimed before under another start.
  file(GLOB claims "${register}/[0-9]*")
  foreach(other IN LISTS claims)
    if(NOT other STREQUAL claim)
      file(READ "${other}" owner)
      if(owner STREQUAL "${CMAKE_BINARY_DIR}")
        file(REMOVE "${other}")
      endif()
    endif()
  endforeach()
  file(WRITE "${claim}" "${CMAKE_BINARY_DIR}")
  set(${out_var} ${port} PARENT_SCOPE)
endfunction()
