# orvane_seed_problem(<entry> <result>)
#   Sets <result> to empty when <entry> is one numeric address a seed may
#   be: a dotted IPv4 address (each part 0..255) or an IPv6 address (at least
#   two colons; hexadecimal digits, colons and dots). Otherwise to the reason,
#   which names a port when the entry carries one: seeds carry none, as every
#   seed is dialled on port 9999.
function(orvane_seed_problem entry result)
  set(problem "")
  if(entry MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    set(parts ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
    foreach(part IN LISTS parts)
      if(part GREATER 255)
        set(problem "is not a numeric IPv4 or IPv6 address")
      endif()
    endforeach()
  elseif(entry MATCHES "^[0-9A-Fa-f:.]+$" AND entry MATCHES ":.*:")
    # IPv6, compressed or with an IPv4 tail; its last part is no port.
  elseif(entry MATCHES "^(\\[.*\\]|[^:]*):[0-9]+$")
    set(problem "carries a port; seeds are bare addresses, every seed is dialled on port 9999")
  else()
    set(problem "is not a numeric IPv4 or IPv6 address")
  endif()
  set(${result} "${problem}" PARENT_SCOPE)
endfunction()
